/*
 * Checks the system statistics report at two levels: rv::print_stat with hand-built records and
 * samples, and the whole handler reading a stat file in a temporary directory. Test counters go
 * two ways, into big-endian record bytes that serve as the service's reply and into /proc/stat
 * text that a sleep hook rewrites between readings. The platform double plays the service and
 * records sends, sleeps, binds and exchanges, which the tests compare with literal text and tagged
 * rows. Its state is shared by all tests, so it is reset first, and replies and hooks must be in
 * place before the handler is called.
 */
#include "context_builder.h"
#include "platform_double.h"
#include "record_bytes.h"
#include "resources/cpu_sampling.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <runview.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using counters7 = std::array<uint64_t, 7>;

// The order is that of a /proc/stat line: user, nice, system, idle, iowait, irq, softirq. A swap
// here would move ticks between the user, kernel and idle shares.
cpu_sample sample(const counters7 &c) { return cpu_sample{c[0], c[1], c[2], c[3], c[4], c[5], c[6]}; }

// Adds column by column, so a later reading can be written as an earlier one plus the deltas the
// report should show.
counters7 plus(const counters7 &a, const counters7 &b) {
    counters7 r{};
    for (size_t i = 0; i < 7; ++i) r[i] = a[i] + b[i];
    return r;
}

// The three closing zeros fill the columns that follow softirq in /proc/stat. The caller passes
// "cpu " with its own blank, which gives the all-CPUs line the two spaces the kernel writes there.
std::string cpu_line(const char *name, const counters7 &c) {
    std::string line = name;
    for (uint64_t v : c) line += " " + std::to_string(v);
    return line + " 0 0 0\n";
}

// A /proc/stat of two CPUs.
std::string stat_text(const counters7 &all, const counters7 &cpu0, const counters7 &cpu1) {
    // The intr and ctxt lines make sure the reader meets lines that are not CPUs after the last
    // CPU.
    return cpu_line("cpu ", all) + cpu_line("cpu0", cpu0) + cpu_line("cpu1", cpu1) +
           "intr 12345 0 0\nctxt 99\n";
}

// The defaults give a complete report, so a test names just the fields it is about. Designated
// initializers must keep the declaration order.
struct record_fields {
    // Each load is a whole part and a count of hundredths, not a decimal fraction: 1 and 50 show
    // as 1.50, while 0 and 5 show as 0.05.
    uint32_t load1 = 1, load1_h = 50, load5 = 0, load5_h = 5, load15 = 2, load15_h = 0;
    int32_t running = 3, total = 120;
    // print_stat takes these as ticks already elapsed, not as running totals, for the all-CPUs
    // line.
    counters7 counters{};
    uint32_t mem_total = 1000, mem_used = 600, mem_free = 400;
};

std::vector<uint8_t> record_bytes(const record_fields &f) {
    uint64_t c[7];
    for (size_t i = 0; i < 7; ++i) c[i] = f.counters[i];
    std::vector<uint8_t> b = test::stat_record(c);
    // Pairs of byte offset and value. Bytes 32 to 95 are not touched here and stay as
    // test::stat_record laid them out. The casts are needed because a signed value may not narrow
    // inside braces.
    const uint32_t words[][2] = {{0, f.load1},      {4, f.load1_h},    {8, f.load5},
                                 {12, f.load5_h},   {16, f.load15},    {20, f.load15_h},
                                 {24, static_cast<uint32_t>(f.running)},
                                 {28, static_cast<uint32_t>(f.total)}, {96, f.mem_total},
                                 {100, f.mem_used}, {104, f.mem_free}};
    for (const auto &w : words) test::put_be32(b, w[0], w[1]);
    return b;
}

sys_stat_rec record(const record_fields &f) {
    sys_stat_rec rec;
    std::vector<uint8_t> b = record_bytes(f);
    std::memcpy(rec.bytes, b.data(), sizeof rec.bytes);
    return rec;
}

// Keeps the field order, so comparing the result with a literal vector checks count and order as
// well as the values.
std::vector<uint32_t> tags(const rvp::out_row &row) {
    std::vector<uint32_t> t;
    for (const rvp::out_field &f : row.fields) t.push_back(f.tag);
    return t;
}

std::vector<std::string> texts(const rvp::out_row &row) {
    std::vector<std::string> t;
    for (const rvp::out_field &f : row.fields) t.push_back(f.text);
    return t;
}

// GoogleTest builds a new fixture object for each test, so each gets its own directory, while the
// double's state outlives the object and has to be reset by hand.
class SystemStatsTest : public ::testing::Test {
  protected:
    void SetUp() override { dbl::reset(); }
    test::temp_dir dir;
};

TEST_F(SystemStatsTest, ReportShowsLoadProcessesCpuStatesAndMemory) {
    sys_stat_rec rec = record({.counters = {30, 0, 10, 60, 0, 0, 0}});
    // Entry 0 stands for all CPUs and entry n + 1 for CPU n. Entry 0 is empty in both arrays, yet
    // the report shows 30, 10 and 60 per cent, because that line comes from the record.
    const cpu_sample old_s[3] = {sample({}), sample({100, 0, 0, 100, 0, 0, 0}), sample({7, 7, 7, 7, 7, 7, 7})};
    // CPU0 gains 1 user and 2 idle ticks, so 1/3 shows as 33.33 and 2/3 as 66.66: shares are cut
    // after two places, not rounded. CPU1 does not move and counts as fully idle.
    const cpu_sample new_s[3] = {sample({}), sample({101, 0, 0, 102, 0, 0, 0}), sample({7, 7, 7, 7, 7, 7, 7})};
    rv::print_stat(7, &rec, old_s, new_s, 3);
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    const dbl::sent &sent = dbl::S().sends[0];
    EXPECT_EQ(sent.text, "Load average:   1 minute: 1.50   5 minutes: 0.05   15 minutes: 2.00\n"
                         "Processes   :   120 total, 3 running\n"
                         "CPU states  :   30.00% user,   10.00% kernel,   60.00% idle\n"
                         "\tCPU0 states  :   33.33% user,   0.00% kernel,   66.66% idle\n"
                         "\tCPU1 states  :   0.00% user,   0.00% kernel,   100.00% idle\n"
                         "Memory usage:   1000K total,   600K used,   400K free\n");
    // One row holds loads and process counts, one all CPUs, one each CPU, and one memory: 1 + 1 +
    // 2 + 1.
    ASSERT_EQ(sent.rows.size(), 5u);
    EXPECT_EQ(tags(sent.rows[0]),
              (std::vector<uint32_t>{0x45FF0052, 0x45FF0053, 0x45FF0054, 0x11FF0055, 0x11FF0056}));
    EXPECT_EQ(tags(sent.rows[1]), (std::vector<uint32_t>{0x45FF0057, 0x45FF0058, 0x45FF0059}));
    EXPECT_EQ(tags(sent.rows[2]), (std::vector<uint32_t>{0x11FF005A, 0x45FF005B, 0x45FF005C, 0x45FF005D}));
    // A CPU's row opens with its number, a field the all-CPUs row lacks.
    EXPECT_EQ(texts(sent.rows[3])[0], "1");
    EXPECT_EQ(tags(sent.rows[4]), (std::vector<uint32_t>{0x14FF005E, 0x14FF005F, 0x14FF0060}));
}

struct share_case {
    const char *name;
    // In the order of sample(). User takes in nice, kernel takes in irq and softirq, and idle
    // takes in iowait: {10, 20, 5, 25, 15, 15, 10} totals 100 and gives 10 + 20 = 30, 5 + 15 + 10
    // = 30 and 25 + 15 = 40.
    counters7 deltas;
    std::vector<std::string> shares; // user, kernel, idle
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages.
void PrintTo(const share_case &c, std::ostream *os) { *os << c.name; }

class CpuShareTest : public SystemStatsTest, public ::testing::WithParamInterface<share_case> {};

// The all-CPUs line takes its deltas from the record, a CPU's line from its two samples; both
// follow the same rule.
TEST_P(CpuShareTest, AllCpusAndOneCpuShowTheSameShares) {
    const share_case &c = GetParam();
    sys_stat_rec rec = record({.counters = c.deltas});
    // A different non-zero start in each column makes the CPU0 shares come out right only if the
    // old sample is subtracted column by column.
    const counters7 base{1000, 2000, 3000, 4000, 5000, 6000, 7000};
    const cpu_sample old_s[2] = {sample({}), sample(base)};
    const cpu_sample new_s[2] = {sample({}), sample(plus(base, c.deltas))};
    rv::print_stat(7, &rec, old_s, new_s, 2);
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    const auto &rows = dbl::S().sends[0].rows;
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(texts(rows[1]), c.shares) << "all CPUs";
    std::vector<std::string> one = texts(rows[2]);
    // Skips the leading CPU number, which leaves the same three shares as in the all-CPUs row.
    EXPECT_EQ(std::vector<std::string>(one.begin() + 1, one.end()), c.shares) << "CPU0";
}

// The last case exceeds the signed 64-bit range, but its total, 2^63 + 2^62, still fits in
// unsigned 64 bits, so the shares are 2/3 and 1/3. The case names become part of the test names
// and must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Deltas, CpuShareTest,
    ::testing::Values(
        share_case{"user_system_idle", {30, 0, 10, 60, 0, 0, 0}, {"30.00", "10.00", "60.00"}},
        share_case{"nice_irq_softirq_iowait", {10, 20, 5, 25, 15, 15, 10}, {"30.00", "30.00", "40.00"}},
        share_case{"thirds_truncated", {1, 0, 0, 2, 0, 0, 0}, {"33.33", "0.00", "66.66"}},
        // No time passed: 100 per cent idle on both lines, never a non-finite share.
        share_case{"did_not_move", {0, 0, 0, 0, 0, 0, 0}, {"0.00", "0.00", "100.00"}},
        share_case{"counters_past_2_63", {1ull << 63, 0, 0, 1ull << 62, 0, 0, 0}, {"66.66", "0.00", "33.33"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Every load shows as /proc/loadavg wrote it: the float sum of whole part and hundredths would
// show 4.14 as 4.13, 291.12 as 291.11 and 0.29 as 0.28.
TEST_F(SystemStatsTest, LoadsShowTheirHundredthsExactly) {
    struct load_case {
        uint32_t whole, hundredths;
        const char *text;
    } cases[] = {
        {4, 14, "4.14"},     {1, 18, "1.18"},     {291, 12, "291.12"}, {0, 29, "0.29"},
        {0, 0, "0.00"},      {0, 1, "0.01"},      {16, 57, "16.57"},   {1023, 99, "1023.99"},
        {1, 150, "2.50"},    // hundredths past 99 carry into the whole part
        {4294967295u, 7, "2147483647.07"}, // a whole part beyond the field's range
    };
    for (const load_case &c : cases) {
        SCOPED_TRACE(c.text);
        // SetUp runs once for the whole test, so without this the sends would pile up and the
        // count of one below would fail from the second case on.
        dbl::reset();
        sys_stat_rec rec = record({.load1 = c.whole, .load1_h = c.hundredths, .load5 = c.whole,
                                   .load5_h = c.hundredths, .load15 = c.whole, .load15_h = c.hundredths});
        // A single entry means no per-CPU rows, and using it as both old and new is fine because
        // the loads do not depend on the samples.
        const cpu_sample s[1] = {sample({})};
        rv::print_stat(7, &rec, s, s, 1);
        ASSERT_EQ(dbl::S().sends.size(), 1u);
        const rvp::out_row &row = dbl::S().sends[0].rows[0];
        // The total comes before the running count, the same order as in the text.
        EXPECT_EQ(texts(row), (std::vector<std::string>{c.text, c.text, c.text, "120", "3"}));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(row.fields[i].kind, FT_DECIMAL);
    }
    // Every value of two places up to 300.99 (the float sum showed 14,449 of these 30,100 wrong).
    for (uint32_t whole = 0; whole <= 300; ++whole) {
        for (uint32_t h = 0; h < 100; ++h) {
            dbl::reset();
            sys_stat_rec rec = record({.load1 = whole, .load1_h = h});
            const cpu_sample s[1] = {sample({})};
            rv::print_stat(7, &rec, s, s, 1);
            char want[32];
            std::snprintf(want, sizeof want, "%u.%02u", whole, h);
            // ASSERT stops at the first wrong value instead of reporting thousands, and at()
            // throws if a row or field is absent.
            ASSERT_EQ(dbl::S().sends.at(0).rows.at(0).fields.at(0).text, want);
        }
    }
}

// ---- the handler ----

// Each sleep moves /proc/stat on to the next text, as time passing would.
void move_stat_on_each_sleep(const std::string &path, std::vector<std::string> later) {
    // The lambda owns copies of the path and texts, since it runs long after this function has
    // returned. It is mutable because next advances with each sleep; once the texts run out, the
    // file keeps its last content.
    dbl::S().on_sleep = [path, later, next = size_t{0}](unsigned) mutable {
        if (next >= later.size()) return;
        FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(later[next++].c_str(), f);
        // Closing flushes the text, so the reading after the sleep sees the complete file.
        std::fclose(f);
    };
}

dbl::reply stat_reply(const record_fields &f) {
    dbl::reply r;
    r.bytes = record_bytes(f);
    return r;
}

// ALL0 is the column sum of the two CPUs, for example 50 + 50 = 100 user and 0 + 5 = 5 nice. Later
// readings move each line on its own and need not keep that sum.
const counters7 ALL0{100, 5, 50, 800, 10, 3, 2}, CPU0_0{50, 0, 25, 400, 5, 1, 1}, CPU1_0{50, 5, 25, 400, 5, 2, 1};

TEST_F(SystemStatsTest, OneReportAfterOneSecondFromTheMovedCounters) {
    std::string path = dir.write("stat", stat_text(ALL0, CPU0_0, CPU1_0));
    // The all-CPUs line and CPU0 move by different proportions, and CPU1 stands still, so each
    // report line can be traced to its own line of the file.
    move_stat_on_each_sleep(path, {stat_text(plus(ALL0, {30, 0, 10, 60, 0, 0, 0}),
                                             plus(CPU0_0, {1, 0, 0, 2, 0, 0, 0}), CPU1_0)});
    // The service's own counters must not show.
    dbl::S().replies.push_back(stat_reply({.counters = {9, 9, 9, 9, 9, 9, 9}}));
    test::context ctx;
    dbl::capture cap;
    dbl::capture_start(cap);
    int rc = rv::show_system_statistics_from(ctx.get(), path.c_str());
    auto [out, err] = dbl::capture_stop(cap);

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");
    // With no interval parameter there is a single pass, with one second between the two readings.
    EXPECT_EQ(dbl::S().sleeps, (std::vector<unsigned>{1}));
    ASSERT_EQ(dbl::S().exchanges.size(), 1u);
    const dbl::exchange &x = dbl::S().exchanges[0];
    EXPECT_FALSE(x.remote);
    EXPECT_EQ(x.opcode, 3612u);
    EXPECT_EQ(x.req_kind, REQ_GET);
    // The request has no body, hence the null pointer and the zero length.
    EXPECT_TRUE(x.req_null);
    EXPECT_TRUE(x.reply_ptr_was_null);
    EXPECT_EQ(x.len_in, 0u);
    EXPECT_EQ(x.ctx_a, ctx->cmi_ctx_a);
    EXPECT_EQ(x.ctx_b, ctx->cmi_ctx_b);
    EXPECT_EQ(x.c91, 91u);
    EXPECT_EQ(x.caller, 120u);
    ASSERT_EQ(dbl::S().bound_handles.size(), 1u);
    EXPECT_EQ(x.q_handle, dbl::S().bound_handles[0]);
    // The context brings no queue, so one is bound for the exchange and the same handle must be
    // released afterwards.
    EXPECT_EQ(dbl::S().unbinds, dbl::S().bound_handles);
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    // The 30, 10 and 60 come from the file's all-CPUs line. The nines in the reply would have
    // given 18 of 63, or 28.57% user.
    EXPECT_EQ(dbl::S().sends[0].text,
              "Load average:   1 minute: 1.50   5 minutes: 0.05   15 minutes: 2.00\n"
              "Processes   :   120 total, 3 running\n"
              "CPU states  :   30.00% user,   10.00% kernel,   60.00% idle\n"
              "\tCPU0 states  :   33.33% user,   0.00% kernel,   66.66% idle\n"
              "\tCPU1 states  :   0.00% user,   0.00% kernel,   100.00% idle\n"
              "Memory usage:   1000K total,   600K used,   400K free\n");
    EXPECT_TRUE(dbl::S().mts_error_messages.empty());
}

TEST_F(SystemStatsTest, RepeatingReportRunsUntilTheThirdExchangeFails) {
    std::string path = dir.write("stat", stat_text(ALL0, CPU0_0, CPU1_0));
    // The second all-CPUs step is zero, so the second report must show 100 idle. Measured from the
    // start it would show 30, 10 and 60 again.
    counters7 all1 = plus(ALL0, {30, 0, 10, 60, 0, 0, 0}), all2 = plus(all1, {0, 0, 0, 0, 0, 0, 0});
    // CPU0 moves by 5 idle ticks, then by 1 user and 2 idle. The second pass must show 33.33 user;
    // measured from the start it would be 1 of 8, or 12.50.
    counters7 cpu0_1 = plus(CPU0_0, {0, 0, 0, 5, 0, 0, 0}), cpu0_2 = plus(cpu0_1, {1, 0, 0, 2, 0, 0, 0});
    move_stat_on_each_sleep(path, {stat_text(all1, cpu0_1, CPU1_0), stat_text(all2, cpu0_2, CPU1_0),
                                   stat_text(all2, cpu0_2, CPU1_0)});
    dbl::S().replies.push_back(stat_reply({}));
    dbl::S().replies.push_back(stat_reply({.total = 121}));
    dbl::S().replies.push_back(dbl::reply{.status = -1, .null_reply = true, .err_no = EIO});
    dbl::S().send_results.push_back(-2); // a failed send does not stop the loop
    test::context ctx;
    // The interval is given twice with another parameter between; the later value, 5, is the one
    // that counts.
    ctx.add(PARAM_INTERVAL, 2).add(PARAM_VDC, 1).add(PARAM_INTERVAL, 5);
    dbl::capture cap;
    dbl::capture_start(cap);
    int rc = rv::show_system_statistics_from(ctx.get(), path.c_str());
    auto [out, err] = dbl::capture_stop(cap);

    EXPECT_EQ(rc, 1);
    // The heading appears once, before the first pass. The failed send comes next and the error
    // that ends the loop last. The text is compared literally, including the 2257.
    EXPECT_EQ(out, "[show system resources every 5 second(s), ctrl-c to exit]\n\n"
                   "print_stat: cmd_prt_send() returned -2 on line 2257\n"
                   "mts error 1: 5\n");
    // Each pass sleeps before its exchange, so the failing third pass has slept too, though it
    // sends no report.
    EXPECT_EQ(dbl::S().sleeps, (std::vector<unsigned>{5, 5, 5}));
    EXPECT_EQ(dbl::S().exchanges.size(), 3u);
    EXPECT_EQ(dbl::S().mts_error_messages, (std::vector<std::pair<int, int>>{{1, EIO}}));
    EXPECT_EQ(dbl::S().unbinds, dbl::S().bound_handles);
    ASSERT_EQ(dbl::S().sends.size(), 2u);
    // Each pass measures from the previous pass's reading.
    const auto &first = dbl::S().sends[0].rows, &second = dbl::S().sends[1].rows;
    ASSERT_EQ(first.size(), 5u);
    ASSERT_EQ(second.size(), 5u);
    EXPECT_EQ(texts(first[1]), (std::vector<std::string>{"30.00", "10.00", "60.00"}));
    EXPECT_EQ(texts(first[2]), (std::vector<std::string>{"0", "0.00", "0.00", "100.00"}));
    EXPECT_EQ(texts(second[0])[3], "121");
    EXPECT_EQ(texts(second[1]), (std::vector<std::string>{"0.00", "0.00", "100.00"}));
    EXPECT_EQ(texts(second[2]), (std::vector<std::string>{"0", "33.33", "0.00", "66.66"}));
}

TEST_F(SystemStatsTest, ShortReplyIsReadOnlyAsFarAsItGoes) {
    std::string path = dir.write("stat", stat_text(ALL0, CPU0_0, CPU1_0));
    dbl::reply r = stat_reply({});
    // Bytes 96 to 99 hold the memory total and survive. The used and free amounts start at 100 and
    // 104, beyond the end, and must show as 0.
    r.bytes.resize(100); // ends after mem_total_kb
    dbl::S().replies.push_back(r);
    test::context ctx;
    EXPECT_EQ(rv::show_system_statistics_from(ctx.get(), path.c_str()), 0);
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    EXPECT_EQ(texts(dbl::S().sends[0].rows[4]), (std::vector<std::string>{"1000", "0", "0"}));
}

TEST_F(SystemStatsTest, NegativeIntervalGivesOneReport) {
    std::string path = dir.write("stat", stat_text(ALL0, CPU0_0, CPU1_0));
    dbl::S().replies.push_back(stat_reply({}));
    // A second reply is queued so that a handler that went on looping would send a second report
    // and fail the count below.
    dbl::S().replies.push_back(stat_reply({}));
    test::context ctx;
    // Parameters are stored unsigned, so -3 goes in as 4294967293. It must be taken as negative,
    // not as a huge interval: one second of sleep and no heading.
    ctx.add(PARAM_INTERVAL, static_cast<uint32_t>(-3));
    dbl::capture cap;
    dbl::capture_start(cap);
    EXPECT_EQ(rv::show_system_statistics_from(ctx.get(), path.c_str()), 0);
    EXPECT_EQ(dbl::capture_stop(cap).first, "");
    EXPECT_EQ(dbl::S().sleeps, (std::vector<unsigned>{1}));
    EXPECT_EQ(dbl::S().sends.size(), 1u);
}

struct failure_case {
    const char *name;
    bool missing_file;      // /proc/stat cannot be opened at all
    bool vanishes;          // it goes away during the first sleep
    dbl::reply reply;
    int err_no;             // errno the error report carries
    // Zero where reading the counters fails, because both readings come before the exchange.
    size_t exchanges;
};

void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

class FailureTest : public SystemStatsTest, public ::testing::WithParamInterface<failure_case> {};

TEST_P(FailureTest, TakesTheOneFailurePath) {
    const failure_case &c = GetParam();
    std::string path = c.missing_file ? dir.missing() : dir.write("stat", stat_text(ALL0, CPU0_0, CPU1_0));
    // The first reading succeeds and the file is gone by the second, which follows the sleep.
    if (c.vanishes) dbl::S().on_sleep = [path](unsigned) { std::remove(path.c_str()); };
    // Queued even where no exchange is expected.
    dbl::S().replies.push_back(c.reply);
    test::context ctx;
    dbl::capture cap;
    dbl::capture_start(cap);
    int rc = rv::show_system_statistics_from(ctx.get(), path.c_str());
    auto [out, err] = dbl::capture_stop(cap);

    EXPECT_EQ(rc, 1);
    std::string open_failure = "Failed to open " + path + ": 2(No such file or directory)\n";
    // A failed open prints its own line first, and the same errno must still reach the general
    // error report after it.
    std::string expect = (c.missing_file || c.vanishes ? open_failure : "") + "mts error 1: " +
                         std::to_string(c.err_no) + "\n";
    EXPECT_EQ(out, expect);
    EXPECT_EQ(dbl::S().mts_error_messages, (std::vector<std::pair<int, int>>{{1, c.err_no}}));
    EXPECT_EQ(dbl::S().exchanges.size(), c.exchanges);
    EXPECT_TRUE(dbl::S().sends.empty());
    // No half-built report may be left waiting, or it would come out with a later send.
    EXPECT_TRUE(dbl::S().pending_text.empty());
    EXPECT_EQ(dbl::S().unbinds, dbl::S().bound_handles);
}

// Two cases fail while reading the file and two at the exchange. no_reply sets no status, only a
// null reply, and must still end as a failure.
INSTANTIATE_TEST_SUITE_P(
    Steps, FailureTest,
    ::testing::Values(
        failure_case{"stat_missing", true, false, stat_reply({}), ENOENT, 0},
        failure_case{"stat_vanishes", false, true, stat_reply({}), ENOENT, 0},
        failure_case{"exchange_fails", false, false, dbl::reply{.status = 7, .err_no = ETIMEDOUT}, ETIMEDOUT, 1},
        failure_case{"no_reply", false, false, dbl::reply{.null_reply = true, .err_no = EAGAIN}, EAGAIN, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// Reads the real /proc/stat, so it needs a Linux host. The number of CPUs and their shares vary
// between hosts, so just the start of the CPU0 line is looked for.
TEST_F(SystemStatsTest, ExportedHandlerReadsThisHostsProcStat) {
    dbl::S().replies.push_back(stat_reply({}));
    test::context ctx;
    // A queue already in the context is used as it is, so nothing may be bound.
    ctx->q_handle = 0x42;
    EXPECT_EQ(runview_show_system_statistics(ctx.get()), 0);
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    EXPECT_NE(dbl::S().sends[0].text.find("\tCPU0 states  :   "), std::string::npos);
    EXPECT_EQ(dbl::S().exchanges[0].q_handle, 0x42u);
    EXPECT_TRUE(dbl::S().binds.empty());
}

} // namespace
