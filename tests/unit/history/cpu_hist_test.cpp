/*
 * Checks the CPU history command in both its forms, graphs drawn on the console and a listing sent
 * as tagged rows. The tests fill the platform double's history arrays, run a command with the
 * console captured, and compare the text with golden files or fixed strings. The same fixture
 * history feeds both forms, so the parameter tests can tell by the output which form was chosen.
 */
#include "context_builder.h"
#include "history/cpu_hist.h"
#include "platform_double.h"

#include <runview.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

std::string golden(const char *name) {
    // The folder comes from this source's path at compile time, so the source tree must still be
    // there when the test runs.
    std::filesystem::path file = std::filesystem::path(__FILE__).parent_path() / "golden" / name;
    std::ifstream in(file, std::ios::binary);
    // ASSERT needs a function returning void, so a missing file is recorded as a failure and the
    // comparison goes on with empty text.
    EXPECT_TRUE(in.good()) << file;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sets the history by graph column (column i shows element n - 1 - i).
template <size_t N> void by_column(std::array<int32_t, N> &a, const std::map<int, int32_t> &cols) {
    // With 60 elements, column 0 is a[59] and column 59 is a[0]. Columns must lie within 0 to N -
    // 1, or the index leaves the array.
    for (const auto &[col, v] : cols) a[N - 1 - static_cast<size_t>(col)] = v;
}

// One history with the values whose drawing is easiest to get wrong: 0, 4, 5, 10, 44, 45, 47,
// 100, a minute of average 23 and maximum 67, averages without maxima and the reverse, and a
// value at the right edge of each graph.
void fixture_history() {
    dbl::state &s = dbl::S();
    by_column(s.sec_avg, {{0, 100}, {1, 47}, {2, 45}, {3, 44}, {4, 10}, {5, 5}, {6, 4}, {7, 0},
                          {8, 23}, {9, 67}, {30, 99}, {59, 1}});
    // Column 2 has an average of 47 with a maximum of 0, column 5 a maximum of 4 with an average
    // of 0.
    by_column(s.min_avg, {{0, 23}, {1, 100}, {2, 47}, {3, 44}, {4, 0}, {5, 0}, {6, 10}, {59, 5}});
    by_column(s.min_max, {{0, 67}, {1, 100}, {2, 0}, {3, 45}, {4, 5}, {5, 4}, {6, 10}, {59, 47}});
    // Column 71 is the right edge here, as 59 is for the seconds and minutes.
    by_column(s.hour_avg, {{0, 23}, {1, 45}, {65, 4}, {71, 10}});
    by_column(s.hour_max, {{0, 67}, {1, 100}, {65, 5}, {71, 44}});
}

class CpuHistTest : public ::testing::Test {
  protected:
    void SetUp() override { dbl::reset(); }

    // The text is the return value, so the command's status comes back through rc.
    std::string run_graphs(test::context &ctx, int *rc) {
        dbl::capture cap;
        dbl::capture_start(cap);
        *rc = runview_cli_show_proc_cpu_hist(ctx.get());
        return dbl::capture_stop(cap).first;
    }
};

TEST_F(CpuHistTest, DrawsTheThreeGraphsOnTheConsole) {
    fixture_history();
    test::context ctx;
    int rc = -1;
    std::string out = run_graphs(ctx, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, golden("cpu_hist_graphs.txt"));
    EXPECT_EQ(dbl::S().cpu_util_calls, 1);
    // The graphs go straight to the console: nothing may be sent or left pending.
    EXPECT_TRUE(dbl::S().sends.empty());
    EXPECT_TRUE(dbl::S().pending_text.empty());
}

TEST_F(CpuHistTest, AnEmptyHistoryDrawsBlankColumns) {
    test::context ctx;
    int rc = -1;
    std::string out = run_graphs(ctx, &rc);
    std::istringstream lines(out);
    std::string line;
    int row = 0;
    // The first graph has 13 rows of columns, three for digits and ten for levels; the check stops
    // after them.
    while (std::getline(lines, line) && row < 13) {
        // Digit rows are blank; level rows hold only their label.
        std::string columns = line.substr(4);
        EXPECT_EQ(columns.find_first_not_of(' '), std::string::npos) << "row " << row << ": " << line;
        // Four characters of label and 60 columns make 64, so blank columns must be padded, not
        // trimmed.
        EXPECT_EQ(line.size(), 64u);
        ++row;
    }
}

// Not expected from the platform: below 0 draws as 0 (blank), above 999 as 999.
TEST_F(CpuHistTest, ValuesOutOfRangeDrawAsTheNearestBound) {
    by_column(dbl::S().sec_avg, {{0, -7}, {1, 1234}});
    test::context ctx;
    int rc = -1;
    std::istringstream lines(run_graphs(ctx, &rc));
    std::string line;
    std::string column0, column1;
    for (int row = 0; row < 13 && std::getline(lines, line); ++row) {
        // Index 4 is the first column after the label. Collecting one character per row turns a
        // column into a string that reads from top to bottom.
        column0 += line[4];
        column1 += line[5];
    }
    EXPECT_EQ(column0, std::string(13, ' '));
    // The three digits of 999 stand on top of ten filled levels, 13 characters in all.
    EXPECT_EQ(column1, "999##########");
}

TEST(RoundToTens, FiveRoundsUp) {
    const int32_t cases[][2] = {{0, 0}, {4, 0}, {5, 10}, {10, 10}, {44, 40}, {45, 50}, {47, 50},
                                {95, 100}, {100, 100}, {INT32_MAX, INT32_MAX - 7}};
    // INT32_MAX ends in 7 and would round up to 2147483650, which does not fit; the expected value
    // is the ten below, 2147483640.
    for (const auto &c : cases) EXPECT_EQ(rv::round_to_tens(c[0]), c[1]) << c[0];
}

// The listing, from the same history: the graph's column order, ten values a line.
const char *const FIXTURE_LISTING =
    "CPU usage for the last 60 seconds (%)\n"
    "---------------------------------------\n"
    "100 47  45  44  10  5   4   0   23  67  \n"
    "0   0   0   0   0   0   0   0   0   0   \n"
    "0   0   0   0   0   0   0   0   0   0   \n"
    "99  0   0   0   0   0   0   0   0   0   \n"
    "0   0   0   0   0   0   0   0   0   0   \n"
    "0   0   0   0   0   0   0   0   0   1   \n";

TEST_F(CpuHistTest, DataListingSendsSixtyTaggedValuesInColumnOrder) {
    fixture_history();
    test::context ctx;
    dbl::capture cap;
    dbl::capture_start(cap);
    EXPECT_EQ(runview_cli_show_cpu_history_data(ctx.get()), 0);
    // The listing leaves the console empty; its text is found in the recorded send.
    EXPECT_EQ(dbl::capture_stop(cap).first, "");
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    const dbl::sent &sent = dbl::S().sends[0];
    EXPECT_EQ(sent.text, FIXTURE_LISTING);
    ASSERT_EQ(sent.rows.size(), 60u);
    for (size_t i = 0; i < 60; ++i) {
        ASSERT_EQ(sent.rows[i].fields.size(), 1u);
        EXPECT_EQ(sent.rows[i].fields[0].tag, 0x11FF001Bu);
        // Row 0 holds sec_avg[59], which is 100, and row 59 holds sec_avg[0], which is 1.
        EXPECT_EQ(sent.rows[i].fields[0].text, std::to_string(dbl::S().sec_avg[59 - i]));
    }
}

TEST_F(CpuHistTest, FailedSendOfTheListingIsReportedAndStillReturnsZero) {
    dbl::S().send_results.push_back(-3);
    test::context ctx;
    dbl::capture cap;
    dbl::capture_start(cap);
    // A failed send shows only in the console message; the command's status stays 0.
    EXPECT_EQ(runview_cli_show_cpu_history_data(ctx.get()), 0);
    EXPECT_EQ(dbl::capture_stop(cap).first,
              "runview_cli_show_cpu_history_data: cmd_prt_send() returned -3 on line 1315\n");
}

struct param_case {
    const char *name;
    std::vector<uint32_t> ids;
    bool listing;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of raw bytes.
void PrintTo(const param_case &c, std::ostream *os) { *os << c.name; }

// CpuHistTest already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class HistoryDataParamTest : public CpuHistTest, public ::testing::WithParamInterface<param_case> {};

TEST_P(HistoryDataParamTest, ParameterSevenAnywhereGivesTheListing) {
    fixture_history();
    test::context ctx;
    for (uint32_t id : GetParam().ids) {
        // The history parameter is matched by its presence and is added without a value; the
        // others get an arbitrary 5.
        if (id == PARAM_HISTORY_DATA) ctx.flag(id);
        else ctx.add(id, 5);
    }
    int rc = -1;
    std::string out = run_graphs(ctx, &rc);
    EXPECT_EQ(rc, 0);
    if (GetParam().listing) {
        EXPECT_EQ(out, "");
        // The case "twice" comes through here too: a repeated parameter must still give a single
        // listing.
        ASSERT_EQ(dbl::S().sends.size(), 1u);
        EXPECT_EQ(dbl::S().sends[0].text, FIXTURE_LISTING);
    } else {
        EXPECT_EQ(out, golden("cpu_hist_graphs.txt"));
        EXPECT_TRUE(dbl::S().sends.empty());
    }
    // Whichever form is chosen, the history is fetched exactly once.
    EXPECT_EQ(dbl::S().cpu_util_calls, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Params, HistoryDataParamTest,
    ::testing::Values(param_case{"none", {}, false}, param_case{"others_only", {PARAM_INTERVAL, PARAM_VDC}, false},
                      param_case{"alone", {PARAM_HISTORY_DATA}, true},
                      param_case{"last", {PARAM_INTERVAL, PARAM_MODULE, PARAM_HISTORY_DATA}, true},
                      param_case{"first", {PARAM_HISTORY_DATA, PARAM_INTERVAL}, true},
                      param_case{"twice", {PARAM_PID, PARAM_HISTORY_DATA, PARAM_HISTORY_DATA}, true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
