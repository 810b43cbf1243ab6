/*
 * Checks that the three commands that clear process logs send a single clear request and print
 * nothing. The table describes the parameters put into the context and the request that must
 * result: run() builds the context and picks the handler, and the tests compare the request with
 * the exchange the double recorded. A last test covers the pid command without a pid.
 */
#include "context_builder.h"
#include "platform_double.h"
#include "process/proc_log_bytes.h"

#include <runview.h>

#include <gtest/gtest.h>

namespace {

enum class clear_kind { pid, all, vdc_all };

struct clear_case {
    const char *name;
    clear_kind kind;
    uint32_t pid;       // 0: no PARAM_PID
    int32_t vdc_param;  // -1: no PARAM_VDC
    uint32_t info_type;
    uint32_t cursor_b;
    uint32_t vdc;       // what the request carries
};

class ClearTest : public ::testing::TestWithParam<clear_case> {
  protected:
    void SetUp() override {
        dbl::reset();
        // Differs from the vdc parameters in the table, 3 and 7, so the request shows which source
        // was used.
        dbl::S().current_vdc = 2;
    }
    static int run(const clear_case &c) {
        test::context ctx;
        if (c.pid != 0) ctx.add(PARAM_PID, c.pid);
        if (c.vdc_param >= 0) ctx.vdc(static_cast<uint16_t>(c.vdc_param));
        switch (c.kind) {
        case clear_kind::pid: return runview_cli_clear_proc_log_pid(ctx.get());
        case clear_kind::all: return runview_cli_clear_proc_log_all(ctx.get());
        case clear_kind::vdc_all: return runview_cli_clear_proc_log_vdc_all(ctx.get());
        }
        // Reached only for a value outside the enum; it matches neither result the tests expect.
        return -1;
    }
};

// The reply holds a record, yet no second request follows: unlike the listings, a clear does not
// page.
TEST_P(ClearTest, OneSilentRequest) {
    const clear_case &c = GetParam();
    // A record that comes back is freed unread.
    dbl::S().replies.push_back({0, test::log_record({})});
    dbl::capture cap;
    dbl::capture_start(cap);
    EXPECT_EQ(run(c), 0);
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(dbl::S().sends.empty());
    EXPECT_EQ(dbl::S().pending_text, "");
    ASSERT_EQ(dbl::S().exchanges.size(), 1u);
    const auto &x = dbl::S().exchanges[0];
    EXPECT_EQ(x.opcode, 3621u);
    EXPECT_EQ(x.req_kind, REQ_CLEAR);
    EXPECT_FALSE(x.remote);
    EXPECT_EQ(test::get_be32(x.req, 0), 0u);
    EXPECT_EQ(test::get_be32(x.req, 4), c.cursor_b);
    EXPECT_EQ(test::get_be32(x.req, 8), c.info_type);
    EXPECT_EQ(test::get_be32(x.req, 12), c.vdc);
    EXPECT_EQ(test::request_name(x.req), "");
}

TEST_P(ClearTest, FailedRequestGivesOne) {
    dbl::S().replies.push_back({.status = 17, .null_reply = true});
    dbl::capture cap;
    dbl::capture_start(cap);
    EXPECT_EQ(run(GetParam()), 1);
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_EQ(out, "");
    EXPECT_EQ(dbl::S().exchanges.size(), 1u);
}

// With a pid the info type is 7 and the pid travels in the second cursor field; otherwise they are
// 6 and 0. The vdc is the given one or else the current one, 2, but vdc_all sends 0 even with a
// vdc of 7 in the context.
INSTANTIATE_TEST_SUITE_P(
    Clears, ClearTest,
    ::testing::Values(clear_case{"pid", clear_kind::pid, 42, 3, 7, 42, 3},
                      clear_case{"pid_current_vdc", clear_kind::pid, 42, -1, 7, 42, 2},
                      clear_case{"all", clear_kind::all, 0, 3, 6, 0, 3},
                      clear_case{"all_current_vdc", clear_kind::all, 0, -1, 6, 0, 2},
                      clear_case{"vdc_all", clear_kind::vdc_all, 0, 7, 6, 0, 0},
                      clear_case{"vdc_all_no_vdc", clear_kind::vdc_all, 0, -1, 6, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A missing pid reads as 0 and is refused before a request goes out. Without the fixture, the test
// has to reset the double itself.
TEST(ClearPid, WrongPid) {
    dbl::reset();
    test::context ctx;
    ctx.vdc(3);
    dbl::capture cap;
    dbl::capture_start(cap);
    EXPECT_EQ(runview_cli_clear_proc_log_pid(ctx.get()), 1);
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_EQ(out, "Wrong pid: 0\n");
    EXPECT_TRUE(dbl::S().exchanges.empty());
}

} // namespace
