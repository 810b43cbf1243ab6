/*
 * Checks how the frame code splits a float into a decimal, reports a failed send and routes an
 * exchange. The decimal cases are a pure table. The send tests run against the platform double:
 * results are queued beforehand, the call is made, and then the double's records and the captured
 * console text are examined.
 */
#include "context_builder.h"
#include "frame/frame.h"
#include "platform_double.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// hundredths is expected without a sign: -1.25 gives -1 and 25, and -0.5 gives 0 and 50, where the
// sign is lost.
struct decimal_case {
    // The name becomes part of the test's name, where GoogleTest takes only letters, digits and
    // underscores, hence "minus0_5".
    const char *name;
    float x;
    int32_t int_part, hundredths;
};

class DecimalTest : public ::testing::TestWithParam<decimal_case> {};

TEST_P(DecimalTest, TruncatesToHundredths) {
    const decimal_case &c = GetParam();
    cmd_decimal d = rv::make_decimal(c.x);
    EXPECT_EQ(d.zero0, 0);
    EXPECT_EQ(d.zero1, 0);
    EXPECT_EQ(d.int_part, c.int_part);
    EXPECT_EQ(d.hundredths, c.hundredths);
    EXPECT_EQ(d.digits, 2);
}

// 12.345f is 12.34499..., 99.999f is 99.99899...; 0.29f * 100 in float rounds up to 29 but the
// exact product is 28.99999...; 4.35f is 4.34999...
INSTANTIATE_TEST_SUITE_P(
    Values, DecimalTest,
    ::testing::Values(decimal_case{"d12_345", 12.345f, 12, 34}, decimal_case{"d3_5", 3.5f, 3, 50},
                      decimal_case{"minus0_5", -0.5f, 0, 50}, decimal_case{"minus1_25", -1.25f, -1, 25},
                      decimal_case{"d99_999", 99.999f, 99, 99}, decimal_case{"d0_29", 0.29f, 0, 28},
                      decimal_case{"d4_35", 4.35f, 4, 34}, decimal_case{"d100", 100.0f, 100, 0},
                      decimal_case{"zero", 0.0f, 0, 0}, decimal_case{"nan", NAN, 0, 0},
                      decimal_case{"inf", INFINITY, INT32_MAX, 0},
                      decimal_case{"huge", 1e20f, INT32_MAX, 0}, decimal_case{"minus_huge", -1e20f, INT32_MIN, 0}),
    [](const auto &info) { return std::string(info.param.name); });

class SendTest : public ::testing::Test {
  protected:
    // The double's state is shared by all tests, so queued results and recorded calls must be
    // cleared before each one.
    void SetUp() override { dbl::reset(); }
};

TEST_F(SendTest, FailedSendIsReportedWithSenderAndNumber) {
    // One failure is queued for two sends, so the single expected line shows that the second send
    // stays silent.
    dbl::S().send_results.push_back(-5);
    dbl::capture cap;
    dbl::capture_start(cap);
    rv::send_output(7, "runview_cli_show_proc", 635);
    rv::send_output(7, "runview_cli_show_proc", 635);
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_EQ(out, "runview_cli_show_proc: cmd_prt_send() returned -5 on line 635\n");
    EXPECT_EQ(dbl::S().sends.size(), 2u);
}

TEST_F(SendTest, ExchangeIsLocalForNodeLocalAndRemoteOtherwise) {
    test::context ctx;
    void *reply = nullptr;
    uint32_t len = 0;
    rv::exchange(3612, REQ_GET, nullptr, &reply, &len, ctx.get(), 0x42, NODE_LOCAL, 5);
    rv::exchange(3612, REQ_GET, nullptr, &reply, &len, ctx.get(), 0x42, 0x0302, 10);
    // ASSERT ends the test here if a record is missing, before the indexing below could run past
    // the end.
    ASSERT_EQ(dbl::S().exchanges.size(), 2u);
    const dbl::exchange &local = dbl::S().exchanges[0], &remote = dbl::S().exchanges[1];
    EXPECT_FALSE(local.remote);
    EXPECT_EQ(local.caller, 5u);
    EXPECT_EQ(local.c91, 91u);
    EXPECT_EQ(local.ctx_a, ctx->cmi_ctx_a);
    EXPECT_EQ(local.ctx_b, ctx->cmi_ctx_b);
    EXPECT_EQ(local.q_handle, 0x42u);
    EXPECT_TRUE(remote.remote);
    EXPECT_EQ(remote.node, 0x0302u);
    EXPECT_EQ(remote.caller, 10u);
}

} // namespace
