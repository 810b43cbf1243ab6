/*
 * Checks how handlers read their parameters and decide whether a target vdc may be used. The
 * lookup tests build a context in a chosen order and see which occurrence wins. The vdc tests run
 * a table through the check, comparing the outcome, the result derived from it, the console text,
 * and whether the platform was asked at all.
 */
#include "context_builder.h"
#include "frame/frame.h"
#include "platform_double.h"

#include <gtest/gtest.h>

namespace {

class ParamsTest : public ::testing::Test {
  protected:
    void SetUp() override { dbl::reset(); }
};

TEST_F(ParamsTest, NoParametersGiveTheDefaults) {
    test::context ctx;
    // The context has no vdc parameter, so the 4 can only come from the platform's current vdc.
    dbl::S().current_vdc = 4;
    EXPECT_EQ(rv::find_pid_param(ctx.get()), 0u);
    EXPECT_EQ(rv::find_vdc_param(ctx.get()), 4u);
    EXPECT_EQ(rv::last_param_value(ctx.get(), PARAM_INTERVAL), 0u);
    EXPECT_EQ(rv::last_param_value(ctx.get(), PARAM_MODULE), 0u);
    EXPECT_FALSE(rv::has_param(ctx.get(), PARAM_PHYSICAL));
    EXPECT_EQ(rv::param_value(ctx.get(), 0), nullptr);
}

TEST_F(ParamsTest, LookupsTakeFirstAndScansTakeLast) {
    test::context ctx;
    // PID, interval and vdc each appear twice with different values, so every lookup shows which
    // one it took.
    ctx.add(PARAM_PID, 11).add(PARAM_INTERVAL, 3).vdc(5).add(PARAM_PID, 22).add(PARAM_INTERVAL, 7).vdc(6);
    EXPECT_EQ(rv::find_pid_param(ctx.get()), 11u);
    EXPECT_EQ(rv::find_vdc_param(ctx.get()), 5u);
    EXPECT_EQ(rv::last_param_value(ctx.get(), PARAM_INTERVAL), 7u);
    // Positions count from 1, so 1 is params[0], 6 is params[5], and 7 is past the end. Pointers
    // are compared: the stored address itself must come back.
    EXPECT_EQ(rv::param_value(ctx.get(), 1), ctx.params[0].value);
    EXPECT_EQ(rv::param_value(ctx.get(), 6), ctx.params[5].value);
    EXPECT_EQ(rv::param_value(ctx.get(), 7), nullptr);
}

TEST_F(ParamsTest, PresenceParameterFoundAnywhere) {
    test::context ctx;
    ctx.add(PARAM_PID, 1).add(PARAM_INTERVAL, 2).flag(PARAM_HISTORY_DATA);
    EXPECT_TRUE(rv::has_param(ctx.get(), PARAM_HISTORY_DATA));
    EXPECT_FALSE(rv::has_param(ctx.get(), PARAM_PHYSICAL));
}

struct vdc_case {
    const char *name;
    uint16_t target, current;
    uint32_t created; // vdc_is_created answer for the target
    rv::vdc_check outcome;
    int result;
    const char *console;
    bool asks_created;
};

class TargetVdcTest : public ::testing::TestWithParam<vdc_case> {
  protected:
    void SetUp() override { dbl::reset(); }
};

TEST_P(TargetVdcTest, OutcomeMessageAndResult) {
    const vdc_case &c = GetParam();
    // The answer is set even in cases where the platform must not be asked, so a needless question
    // shows up in the recorded calls.
    dbl::S().vdc_created[c.target] = c.created;
    test::context ctx;
    dbl::capture cap;
    dbl::capture_start(cap);
    rv::vdc_check outcome = rv::check_target_vdc(ctx.get(), c.target, c.current);
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_EQ(outcome, c.outcome);
    // Only a refusal gives 1; a vdc that is not created prints its message but still gives 0.
    EXPECT_EQ(rv::vdc_check_result(outcome), c.result);
    EXPECT_EQ(out, c.console);
    EXPECT_EQ(err, "");
    EXPECT_EQ(!dbl::S().vdc_is_created_calls.empty(), c.asks_created);
}

// Only the low byte of the platform's answer counts: 0x101 ends in 01 and proceeds, 0x100 ends in
// 00 and is not created. An equal target and current vdc proceeds unasked, even with the answer 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, TargetVdcTest,
    ::testing::Values(
        vdc_case{"same", 3, 3, 0, rv::vdc_check::proceed, 0, "", false},
        vdc_case{"other_from_vdc2", 3, 2, 1, rv::vdc_check::refused, 1,
                 "Bad vdc-id: 3. Only current vdc supported\n", false},
        vdc_case{"not_created", 9, 1, 0, rv::vdc_check::not_created, 0, "vdc-id 9 not created\n", true},
        vdc_case{"low_byte_only", 9, 1, 0x101, rv::vdc_check::proceed, 0, "", true},
        vdc_case{"high_byte_not_one", 9, 1, 0x100, rv::vdc_check::not_created, 0, "vdc-id 9 not created\n", true},
        vdc_case{"unsigned_16", 65535, 2, 1, rv::vdc_check::refused, 1,
                 "Bad vdc-id: 65535. Only current vdc supported\n", false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
