/*
 * Checks how CPU counters are counted and parsed from files laid out like /proc/stat. Most tests
 * write a small file into a temporary directory and pass its path to the functions ending in _in;
 * the last one reads the real file of the host. Counting and reading are separate calls, so the
 * file may change between them, and several cases pin what a reader gets when lines are missing,
 * short or too long.
 */
#include "platform_double.h"
#include "resources/cpu_sampling.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Flattens a sample in the order of the columns in the file, so one comparison covers all seven
// counters and a failure prints them together.
std::vector<uint64_t> counters(const cpu_sample &s) {
    return {s.cpu_user, s.cpu_nice, s.cpu_system, s.cpu_idle, s.cpu_iowait, s.cpu_irq, s.cpu_softirq};
}

// A line longer than the 255 characters read at once, whose tail looks like a cpu line.
std::string overlong_cpu_line() {
    // The line starts with 17 characters and grows by two up to 261, so the second "cpu" lies
    // beyond the first 255. Its first seven numbers stay 1 to 7, which is what a correct read must
    // return.
    std::string line = "cpu 1 2 3 4 5 6 7";
    while (line.size() < 260) line += " 8";
    return line + " cpu 9 9 9\n";
}

class SamplingTest : public ::testing::Test {
  protected:
    void SetUp() override { dbl::reset(); }
    test::temp_dir dir;
};

struct count_case {
    const char *name;
    std::string text;
    int count;
};

// GoogleTest finds this by argument type and prints the case name in place of the raw bytes of the
// struct.
void PrintTo(const count_case &c, std::ostream *os) { *os << c.name; }

class CountTest : public SamplingTest, public ::testing::WithParamInterface<count_case> {};

TEST_P(CountTest, CountsTheCpuLinesAtTheHead) {
    const count_case &c = GetParam();
    // The path returned by write lasts until the whole expression ends, so the pointer from
    // c_str() is valid during the call.
    EXPECT_EQ(rv::count_cpu_lines_in(dir.write("stat", c.text).c_str()), c.count);
}

// Counting stops at the first line that is not a cpu line: the cpu2 after intr is left out, which
// gives 3. A last line without a newline still counts.
INSTANTIATE_TEST_SUITE_P(
    Files, CountTest,
    ::testing::Values(
        count_case{"cpu_lines_then_intr", "cpu 1 2\ncpu0 1 2\ncpu1 1 2\nintr 5 6\ncpu2 1 2\n", 3},
        count_case{"first_line_not_cpu", "intr 1\ncpu 1 2\n", 0},
        count_case{"empty", "", 0},
        count_case{"case_sensitive", "cpu 1\nCPU0 1\n", 1},
        count_case{"no_final_newline", "cpu 1 2\ncpu0 1 2", 2},
        count_case{"overlong_line_counts_once", overlong_cpu_line() + "intr 1\n", 1}),
    [](const auto &info) { return std::string(info.param.name); });

// The records list needs exactly n entries even where the text has fewer lines, because the test
// indexes it up to n - 1.
struct read_case {
    const char *name;
    std::string text;
    int n;
    std::vector<std::vector<uint64_t>> records;
};

void PrintTo(const read_case &c, std::ostream *os) { *os << c.name; }

class ReadTest : public SamplingTest, public ::testing::WithParamInterface<read_case> {};

// The vector has one element more than the n passed in. It has to keep its nines, which shows that
// nothing is written past the end.
TEST_P(ReadTest, StoresUpToSevenCountersPerLine) {
    const read_case &c = GetParam();
    // Garbage first: every record of the n must come out of this call alone.
    std::vector<cpu_sample> samples(static_cast<size_t>(c.n) + 1, cpu_sample{9, 9, 9, 9, 9, 9, 9});
    ASSERT_EQ(rv::read_cpu_samples_in(dir.write("stat", c.text).c_str(), samples.data(), c.n), 0);
    for (int i = 0; i < c.n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(counters(samples[static_cast<size_t>(i)]), c.records[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(counters(samples[static_cast<size_t>(c.n)]), (std::vector<uint64_t>(7, 9))) << "past n";
}

// Numbers a line lacks become zero and those after the seventh are dropped. The largest counter is
// 2^64 - 1, which a signed conversion would cap or turn negative.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadTest,
    ::testing::Values(
        read_case{"four_numbers", "cpu 1 2 3 4\n", 1, {{1, 2, 3, 4, 0, 0, 0}}},
        read_case{"ten_numbers", "cpu 1 2 3 4 5 6 7 8 9 10\n", 1, {{1, 2, 3, 4, 5, 6, 7}}},
        read_case{"several_blanks", "cpu     11 12 13\n", 1, {{11, 12, 13, 0, 0, 0, 0}}},
        read_case{"tab_after_word", "cpu\t21 22\tthe rest\n", 1, {{21, 22, 0, 0, 0, 0, 0}}},
        read_case{"no_numbers", "cpu\ncpu0 3\n", 2, {{0, 0, 0, 0, 0, 0, 0}, {3, 0, 0, 0, 0, 0, 0}}},
        read_case{"file_order", "cpu 10 0 0 90\ncpu0 4 0 0 46\ncpu1 6 0 0 44\nintr 1\n", 3,
                  {{10, 0, 0, 90, 0, 0, 0}, {4, 0, 0, 46, 0, 0, 0}, {6, 0, 0, 44, 0, 0, 0}}},
        read_case{"largest_counter", "cpu 18446744073709551615 1\n", 1,
                  {{18446744073709551615ull, 1, 0, 0, 0, 0, 0}}},
        // The CPUs went away since the count: the missing lines stay zero, and the last line
        // read is not parsed again for them.
        read_case{"file_ends_early", "cpu 1 1 1 1 1 1 1\n", 3,
                  {{1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}}},
        read_case{"overlong_line_tail_dropped", overlong_cpu_line() + "cpu0 5 5 5 5 5 5 5\n", 2,
                  {{1, 2, 3, 4, 5, 6, 7}, {5, 5, 5, 5, 5, 5, 5}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SamplingTest, ReadingNoRecordsStoresNothingButOpensTheFile) {
    cpu_sample sentinel{9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(rv::read_cpu_samples_in(dir.write("stat", "cpu 1 2 3\n").c_str(), &sentinel, 0), 0);
    EXPECT_EQ(counters(sentinel), (std::vector<uint64_t>(7, 9)));

    // With n = 0 there is nothing to store, yet a missing file still gives -1. The capture only
    // keeps the resulting message out of the test output.
    dbl::capture cap;
    dbl::capture_start(cap);
    EXPECT_EQ(rv::read_cpu_samples_in(dir.missing().c_str(), &sentinel, 0), -1);
    dbl::capture_stop(cap);
}

TEST_F(SamplingTest, MissingFileIsReportedWithErrnoAndItsText) {
    std::string expect = "Failed to open " + dir.missing() + ": 2(No such file or directory)\n";
    std::vector<cpu_sample> samples(2, cpu_sample{9, 9, 9, 9, 9, 9, 9});
    dbl::capture cap;
    dbl::capture_start(cap);
    int count = rv::count_cpu_lines_in(dir.missing().c_str());
    // Saved at once after each call, since the next library call may change errno.
    int count_errno = errno;
    int read = rv::read_cpu_samples_in(dir.missing().c_str(), samples.data(), 2);
    int read_errno = errno;
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(read, -1);
    // Each of the two calls prints the same message once.
    EXPECT_EQ(out, expect + expect);
    // The caller's error report sees the open's failure.
    EXPECT_EQ(count_errno, ENOENT);
    EXPECT_EQ(read_errno, ENOENT);
    // The records are cleared even when the open fails, so a caller that carries on does not
    // compute with old values.
    for (const cpu_sample &s : samples) EXPECT_EQ(counters(s), (std::vector<uint64_t>(7, 0)));
}

// Only a space ends the word and only spaces are skipped after it, so a tab stays in the rest.
// With leading spaces the word is empty: "  x" gives "x".
TEST(SkipFirstWord, StopsAfterTheWordAndItsSpaces) {
    struct {
        const char *text, *rest;
    } cases[] = {{"cpu 1 2", "1 2"}, {"cpu0    7", "7"}, {"cpu\t5", "\t5"},
                 {"cpu", ""},        {"", ""},          {"  x", "x"}};
    for (const auto &c : cases) EXPECT_STREQ(rv::skip_first_word(c.text), c.rest) << c.text;
}

// Needs a host with /proc/stat. One line for the total and at least one CPU make two the least
// possible count, and the assertion also guards the access to samples[0].
TEST(ProcStat, ThisHostHasTheAllCpusLineAndOnePerCpu) {
    int n = rv::count_cpu_lines();
    ASSERT_GE(n, 2);
    std::vector<cpu_sample> samples(static_cast<size_t>(n));
    ASSERT_EQ(rv::read_cpu_samples(samples.data(), n), 0);
    EXPECT_GT(samples[0].cpu_user + samples[0].cpu_system + samples[0].cpu_idle, 0u);
}

} // namespace
