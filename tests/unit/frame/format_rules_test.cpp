// The double's check of every cmd_prt call of the library: a format keeps to "%s" (with a '-'
// and a width) and "%%", and a call gives one argument for each %s; a call that does not fails
// the test that made it.
#include "platform_double.h"
#include "prt_checked.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace {

class FormatRulesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dbl::reset();
        cmd_prt_arg_make(&a, 0x11FF0001, &value, sizeof value);
    }
    int32_t value = 42;
    cmd_prt_arg a{};
};

TEST_F(FormatRulesTest, KeptFormatsRender) {
    rxhandle rx = dbl::S().rx;
    EXPECT_EQ(::dbl::prt_counted(rx, "[%s|%5s|%-5s|%12s]%%\n", &a, &a, &a, &a), 0);
    EXPECT_EQ(::dbl::prt_counted(rx, "no conversion, 100%%\n"), 0);
    EXPECT_EQ(dbl::S().pending_text, "[42|   42|42   |          42]%\nno conversion, 100%\n");
    EXPECT_TRUE(dbl::S().prt_faults.empty());
}

struct fault_case {
    const char *name;
    const char *format;
    int args;
};

class FormatFaultTest : public FormatRulesTest, public ::testing::WithParamInterface<fault_case> {};

TEST_P(FormatFaultTest, FailsTheTestAndWritesNothing) {
    const fault_case &c = GetParam();
    rxhandle rx = dbl::S().rx;
    int rc = 0;
    switch (c.args) {
    case 0: EXPECT_NONFATAL_FAILURE(rc = ::dbl::prt_counted(rx, c.format), "cmd_prt: "); break;
    case 1: EXPECT_NONFATAL_FAILURE(rc = ::dbl::prt_counted(rx, c.format, &a), "cmd_prt: "); break;
    default: EXPECT_NONFATAL_FAILURE(rc = ::dbl::prt_counted(rx, c.format, &a, &a), "cmd_prt: "); break;
    }
    EXPECT_NE(rc, 0);
    EXPECT_EQ(dbl::S().pending_text, "");
    EXPECT_EQ(dbl::S().prt_faults.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FormatFaultTest,
    ::testing::Values(fault_case{"precision_zero", "%s%.0s", 2}, fault_case{"precision", "%.3s", 1},
                      fault_case{"width_and_precision", "%-6.4s", 1}, fault_case{"int_conversion", "%d", 1},
                      fault_case{"plus_flag", "%+3s", 1}, fault_case{"zero_flag", "%05s", 1},
                      fault_case{"length", "%ls", 1}, fault_case{"star_width", "%*s", 1},
                      fault_case{"lone_percent", "50%", 0}, fault_case{"too_few_args", "%s %s", 1},
                      fault_case{"too_many_args", "%s", 2}, fault_case{"args_without_conversion", "text", 1}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
