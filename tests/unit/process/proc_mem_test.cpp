/*
 * Checks the process memory listing: the command id check, the switch to the physical form, the
 * VDC check, the paged walk over the records and the total line. The order of these steps matters,
 * and the tests prove it by what is missing: a refused command leaves no request, no send and no
 * pending text. Records are queued as replies in the platform double, and the text, rows and
 * requests are read back after the run. The fixture resets the double and sets an accepted command
 * id, which a test may then replace.
 */
#include "context_builder.h"
#include "platform_double.h"
#include "process/proc_mem.h"
#include "record_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The heading starts with an empty line, which the text comparisons include.
const std::string kHeading =
    "\nPID    MemAlloc  MemLimit    MemUsed     StackBase/Ptr      Process\n"
    "-----  --------  ----------  ----------  -----------------  ----------------\n";

class ProcMemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dbl::reset();
        // Has to come after the reset. The handler accepts only ids 5 and 6, so the tests that are
        // not about the id need one of them.
        dbl::S().cmd_id_getnext = 5;
    }

    // Runs the handler with stdout captured; returns its result.
    int run(test::context &ctx) {
        dbl::capture cap;
        dbl::capture_start(cap);
        int rc = runview_cli_show_proc_mem(ctx.get());
        console = dbl::capture_stop(cap).first;
        return rc;
    }

    std::string console;
};

// result is the handler's return value, and sent tells whether output is expected at all.
struct cmd_id_case {
    const char *name;
    uint32_t cmd_id;
    bool physical;
    int result;
    bool sent;
};

class ProcMemCmdIdTest : public ProcMemTest, public ::testing::WithParamInterface<cmd_id_case> {};

// The command id is checked before the physical form is looked at.
TEST_P(ProcMemCmdIdTest, OnlyIdsFiveAndSixRun) {
    const cmd_id_case &c = GetParam();
    dbl::S().cmd_id_getnext = c.cmd_id;
    test::context ctx;
    if (c.physical) ctx.flag(PARAM_PHYSICAL);
    EXPECT_EQ(run(ctx), c.result);
    EXPECT_EQ(dbl::S().sends.size(), c.sent ? 1u : 0u);
    // A refused id must stop the handler before either form starts, so neither the record walk nor
    // the UUID lookups may have run, and nothing may wait in the output buffer.
    if (!c.sent) {
        EXPECT_EQ(console, "runview_cli_show_proc_mem: unknown command-id \n");
        EXPECT_TRUE(dbl::S().exchanges.empty());
        EXPECT_TRUE(dbl::S().uuid_calls.empty());
        EXPECT_EQ(dbl::S().pending_text, "");
    }
}

// Id 7 is refused with and without the physical flag, which shows that the flag does not get round
// the check.
INSTANTIATE_TEST_SUITE_P(Ids, ProcMemCmdIdTest,
                         ::testing::Values(cmd_id_case{"id7", 7, false, 1, false},
                                           cmd_id_case{"id7_physical", 7, true, 1, false},
                                           cmd_id_case{"id0", 0, false, 1, false},
                                           cmd_id_case{"id5", 5, false, 0, true},
                                           cmd_id_case{"id6", 6, false, 0, true},
                                           cmd_id_case{"id5_physical", 5, true, 0, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The same pair of VDCs is refused in the plain form. Here it gives result 0 and the physical
// heading, with all 2631 UUID lookups done and no record requested.
TEST_F(ProcMemTest, PhysicalFormSkipsTheVdcCheck) {
    dbl::S().current_vdc = 2; // VDC 3 would be refused from VDC 2
    test::context ctx;
    ctx.vdc(3).flag(PARAM_PHYSICAL);
    EXPECT_EQ(run(ctx), 0);
    EXPECT_EQ(console, "");
    EXPECT_TRUE(dbl::S().exchanges.empty());
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    EXPECT_EQ(dbl::S().sends[0].text.rfind("Pid        Virtual", 0), 0u);
    EXPECT_EQ(dbl::S().uuid_calls.size(), 2631u);
}

// current is the VDC the command runs in, target the one it names, and created what the double
// answers for the target.
struct vdc_case {
    const char *name;
    uint32_t current;
    uint16_t target;
    uint32_t created;
    int result;
    const char *console;
};

class ProcMemVdcTest : public ProcMemTest, public ::testing::WithParamInterface<vdc_case> {};

// Both refusals end before the heading is written, so the pending text must be empty as well as
// the sends.
TEST_P(ProcMemVdcTest, RefusedTargetsWriteNothing) {
    const vdc_case &c = GetParam();
    dbl::S().current_vdc = c.current;
    dbl::S().vdc_created[c.target] = c.created;
    test::context ctx;
    ctx.vdc(c.target);
    EXPECT_EQ(run(ctx), c.result);
    EXPECT_EQ(console, c.console);
    EXPECT_TRUE(dbl::S().sends.empty());
    EXPECT_TRUE(dbl::S().exchanges.empty());
    EXPECT_EQ(dbl::S().pending_text, "");
}

// The two refusals differ in their result: a target not allowed from the current VDC returns 1,
// while one that does not exist returns 0. In the first case the target is created, so only the
// permission can be the reason.
INSTANTIATE_TEST_SUITE_P(
    Targets, ProcMemVdcTest,
    ::testing::Values(vdc_case{"refused", 2, 3, 1, 1, "Bad vdc-id: 3. Only current vdc supported\n"},
                      vdc_case{"not_created", 1, 4, 0, 0, "vdc-id 4 not created\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// Each value in allocs becomes one record, and total_line is the expected end of the text.
struct total_case {
    const char *name;
    std::vector<uint32_t> allocs;
    const char *total_line;
};

class ProcMemTotalTest : public ProcMemTest, public ::testing::WithParamInterface<total_case> {};

TEST_P(ProcMemTotalTest, TotalIsSixtyFourBits) {
    const total_case &c = GetParam();
    // Each record gets its own cursor key and pid, so that they are different processes: 0 and 10,
    // then 1 and 11.
    for (size_t i = 0; i < c.allocs.size(); ++i)
        dbl::S().replies.push_back(
            {0, test::proc_record({.cursor_key = static_cast<uint32_t>(i), .pid = 10 + static_cast<uint32_t>(i),
                                   .mem_alloc = c.allocs[i]})});
    test::context ctx;
    EXPECT_EQ(run(ctx), 0);
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    const std::string &text = dbl::S().sends[0].text;
    EXPECT_EQ(text.rfind(kHeading, 0), 0u);
    std::string line = c.total_line;
    // Guards the subtraction below, which would wrap round if the text were shorter than the line.
    ASSERT_GE(text.size(), line.size());
    EXPECT_EQ(text.substr(text.size() - line.size()), line);
    EXPECT_EQ(dbl::S().sends[0].rows.size(), c.allocs.size());
    if (c.allocs.empty()) {
        EXPECT_EQ(text, kHeading + line);
    }
}

// Twice 4294967295 is 8589934590, while a 32-bit sum would wrap to 4294967294. Without records the
// total line is still written, with 0.
INSTANTIATE_TEST_SUITE_P(
    Totals, ProcMemTotalTest,
    ::testing::Values(total_case{"none", {}, "\nAll processes: MemAlloc = 0\n"},
                      total_case{"two_max", {4294967295u, 4294967295u}, "\nAll processes: MemAlloc = 8589934590\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// VDC 2 may be listed from VDC 1 once it is marked as created. The second record has a name of 64
// characters, which must be printed whole, and the total is 100 + 1 = 101.
TEST_F(ProcMemTest, RowsAndPaging) {
    dbl::S().replies.push_back({0, test::proc_record({.cursor_key = 7, .pid = 321, .stack_ptr = 0x1234,
                                                      .stack_base = 0x7fff0000, .name = "sysmgr",
                                                      .mem_limit = 4096, .mem_alloc = 100, .mem_used = 80})});
    dbl::S().replies.push_back({0, test::proc_record({.cursor_key = 8, .pid = 4, .stack_ptr = 0xbffff000,
                                                      .stack_base = 0xabc, .name = std::string(64, 'n'),
                                                      .mem_alloc = 1})});
    dbl::S().current_vdc = 1;
    dbl::S().vdc_created[2] = 1;
    test::context ctx;
    ctx.vdc(2);
    EXPECT_EQ(run(ctx), 0);
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    EXPECT_EQ(dbl::S().sends[0].text,
              kHeading +
                  "  321       100  4096        80          7fff0000/1234      sysmgr\n"
                  "    4         1  0           0                abc/bffff000  " + std::string(64, 'n') + "\n"
                  "\nAll processes: MemAlloc = 101\n");

    const auto &rows = dbl::S().sends[0].rows;
    ASSERT_EQ(rows.size(), 2u);
    const std::vector<uint32_t> tags{0x11FF0031, 0x14FF0032, 0x14FF0033, 0x14FF0034, 0x30FF0035, 0x30FF0036};
    // The stack field keeps its padding: the base is right-aligned in 8 characters and the pointer
    // left-aligned in 8, so with the slash it is 17 characters long. "1234" is followed by four
    // blanks.
    const std::vector<std::string> texts{"321", "100", "4096", "80", "7fff0000/1234    ", "sysmgr"};
    ASSERT_EQ(rows[0].fields.size(), tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
        EXPECT_EQ(rows[0].fields[i].tag, tags[i]) << i;
        EXPECT_EQ(rows[0].fields[i].text, texts[i]) << i;
    }
    // The other side of the padding: "abc" gets five blanks in front and the pointer fills its 8
    // characters.
    EXPECT_EQ(rows[1].fields[4].text, "     abc/bffff000");

    // three exchanges: two records, then the end of the list; each asks after the last record
    const auto &x = dbl::S().exchanges;
    ASSERT_EQ(x.size(), 3u);
    for (const auto &e : x) {
        EXPECT_EQ(e.req_kind, REQ_GETNEXT);
        EXPECT_FALSE(e.remote);
        EXPECT_EQ(test::get_be32(e.req, 8), 4u);  // info type
        EXPECT_EQ(test::get_be32(e.req, 12), 2u); // target VDC
        EXPECT_EQ(e.req[16], 0);                  // no name
    }
    // The cursor is the key and pid of the last record. It starts at 0 and 0, then moves to 7 and
    // 321, then to 8 and 4.
    EXPECT_EQ(test::get_be32(x[0].req, 0), 0u);
    EXPECT_EQ(test::get_be32(x[0].req, 4), 0u);
    EXPECT_EQ(test::get_be32(x[1].req, 0), 7u);
    EXPECT_EQ(test::get_be32(x[1].req, 4), 321u);
    EXPECT_EQ(test::get_be32(x[2].req, 0), 8u);
    EXPECT_EQ(test::get_be32(x[2].req, 4), 4u);
}

// The failure comes between two good records. The third stays unread, so there are two requests,
// one row and a total of 5 rather than 11.
TEST_F(ProcMemTest, FailedExchangeEndsTheListAndTheTotalStillFollows) {
    dbl::S().replies.push_back({0, test::proc_record({.pid = 9, .mem_alloc = 5})});
    dbl::S().replies.push_back({.status = 13, .null_reply = true});
    dbl::S().replies.push_back({0, test::proc_record({.pid = 10, .mem_alloc = 6})});
    test::context ctx;
    EXPECT_EQ(run(ctx), 0);
    // The failed exchange is not reported on the console.
    EXPECT_EQ(console, "");
    EXPECT_EQ(dbl::S().exchanges.size(), 2u);
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    EXPECT_EQ(dbl::S().sends[0].rows.size(), 1u);
    EXPECT_NE(dbl::S().sends[0].text.find("\nAll processes: MemAlloc = 5\n"), std::string::npos);
}

// A negative send result is printed with its sign, and the handler still returns 0.
TEST_F(ProcMemTest, FailedSendIsReportedAndStillSucceeds) {
    dbl::S().replies.push_back({0, test::proc_record({.pid = 9, .mem_alloc = 5})});
    dbl::S().send_results.push_back(-3);
    test::context ctx;
    EXPECT_EQ(run(ctx), 0);
    EXPECT_EQ(console, "runview_cli_show_proc_mem: cmd_prt_send() returned -3 on line 1481\n");
}

} // namespace
