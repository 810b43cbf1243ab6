/*
 * Tests the per-module CPU and memory report against a platform double that holds a chassis of
 * slots and a queue of replies. A test fills the chassis, queues one reply for each present slot
 * in slot order, and calls a handler inside run, which collects the console text. Expected tables
 * are built from the same figures that stat_reply encodes, so a reply and its rows cannot drift
 * apart. With an interval the report repeats until a module gives no valid answer, and the
 * repeating tests rely on that to end.
 */
#include "context_builder.h"
#include "platform_double.h"
#include "record_bytes.h"
#include "service/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// The attribute lets the compiler check the arguments against the format string. It sits on a
// separate declaration because GCC does not accept it in this position on a definition.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...) {
    // Text beyond 511 characters would be cut silently; the rows and messages built here are far
    // shorter.
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// A macro rather than a constant, so that it joins the neighbouring string literals at compile
// time.
#define RULE "-----------------------------------------------------------\n"
const std::string CPU_HEAD = "CPU Resources:\n" RULE
                             "  CPU utilization:  Module  5 seconds  1 minute  5 minutes\n" RULE;
const std::string MEM_HEAD = "\n" RULE "  Processor memory:   Module   Total(KB)   Free(KB)   Used)\n" RULE;
// The 10 is fixed text, so a test that expects this banner must make 10 the last interval it
// gives.
const std::string BANNER = "[show system resources every 10 second(s), ctrl-c to exit]\n\n";
const std::string DRIVER = "runview_show_system_statistics_module_internal";

// Braced lists in the tests follow this order: three utilisations, then total, used and free. {5,
// 4, 3, 800, 200, 600} means 200 KB used of 800, with 600 free.
struct figures {
    int32_t util_5sec = 0, util_1min = 0, util_5min = 0;
    uint32_t total = 0, used = 0, free_kb = 0;
};

// The STAT_ constants serve as byte offsets into the record. The seven raw CPU counters stay zero,
// since the rows are expected to come from the utilisation fields alone.
std::vector<uint8_t> stat_reply(const figures &f) {
    const uint64_t counters[7] = {};
    std::vector<uint8_t> b = test::stat_record(counters);
    test::put_be32(b, STAT_CPU_UTIL_5SEC, static_cast<uint32_t>(f.util_5sec));
    test::put_be32(b, STAT_CPU_UTIL_1MIN, static_cast<uint32_t>(f.util_1min));
    test::put_be32(b, STAT_CPU_UTIL_5MIN, static_cast<uint32_t>(f.util_5min));
    test::put_be32(b, STAT_MEM_TOTAL_KB, f.total);
    test::put_be32(b, STAT_MEM_USED_KB, f.used);
    test::put_be32(b, STAT_MEM_FREE_KB, f.free_kb);
    return b;
}

// The widths repeat those of the report, as the sent text is compared character by character.
std::string cpu_row(int slot, const figures &f) {
    return fmt("%24d %9d %9d %10d\n", slot, f.util_5sec, f.util_1min, f.util_5min);
}
// The share is passed in, not computed from f, so that the tests do not repeat the arithmetic they
// check. The used amount is not printed itself and shows only through the share.
std::string mem_row(int slot, const figures &f, int share) {
    return fmt("%26d %12d %10d %7d\n", slot, static_cast<int>(f.total), static_cast<int>(f.free_kb), share);
}
// An error row keeps the slot column of a normal row and puts the message where the figures would
// be.
std::string cpu_error(int slot, const std::string &text) { return fmt("%24d    %s\n", slot, text.c_str()); }
std::string mem_error(int slot, const std::string &text) { return fmt("%26d    %s\n", slot, text.c_str()); }

std::vector<uint32_t> tags(const rvp::out_row &row) {
    std::vector<uint32_t> t;
    for (const rvp::out_field &f : row.fields) t.push_back(f.tag);
    return t;
}

// A chassis of `slots` slots; the listed ones hold a module of the given type, the rest are empty.
void chassis(uint32_t slots, const std::map<uint32_t, uint8_t> &present) {
    dbl::S().max_slot = slots;
    // Slots count from one and the vector from zero, so slot 5 is element 4. A listed slot must
    // lie between 1 and the number of slots, since the access below is not checked.
    dbl::S().modules.assign(slots, dbl::module(0, 0, MODULE_ABSENT));
    for (auto [slot, type] : present) dbl::S().modules[slot - 1] = dbl::module(type, 1);
}

// Replies go out in the order they were queued, so the calls must follow the order in which slots
// are asked, which is ascending.
void answer(const figures &f) { dbl::S().replies.push_back({0, stat_reply(f)}); }

struct run_result {
    int rc;
    std::string out;
};

// Wraps any call that returns an int and gives back its result with the console text. The report
// itself is sent, not printed, and is found in dbl::S().sends.
template <class F> run_result run(F f) {
    dbl::capture cap;
    dbl::capture_start(cap);
    int rc = f();
    auto [out, err] = dbl::capture_stop(cap);
    return {rc, out};
}

class ModuleStatsTest : public ::testing::Test {
  protected:
    void SetUp() override { dbl::reset(); }
};

TEST_F(ModuleStatsTest, AllModulesAsksAndPrintsEveryPresentSlot) {
    chassis(8, {{1, 1}, {5, 3}});
    const figures sup{5, 4, 3, 800, 200, 600}, card{10, 20, 30, 1000, 500, 500};
    answer(sup);
    answer(card);
    test::context ctx;
    run_result r = run([&] { return runview_show_system_statistics_module_all(ctx.get()); });
    const dbl::state &s = dbl::S();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    // A single pass without an interval still sleeps once, for one second.
    EXPECT_EQ(s.sleeps, std::vector<unsigned>{1});
    ASSERT_EQ(s.modules_calls.size(), 1u);
    EXPECT_EQ(s.modules_calls[0].second, 8u);

    ASSERT_EQ(s.exchanges.size(), 2u);
    // The high byte is the slot. The low byte depends on the module type: 1 for type 1 in slot 1,
    // and 2 for type 3 in slot 5.
    const uint32_t nodes[] = {0x0101, 0x0502};
    for (size_t i = 0; i < 2; ++i) {
        const dbl::exchange &x = s.exchanges[i];
        EXPECT_TRUE(x.remote);
        EXPECT_EQ(x.node, nodes[i]);
        EXPECT_EQ(x.opcode, 3612u);
        EXPECT_EQ(x.req_kind, REQ_GET);
        EXPECT_TRUE(x.req_null);
        // Holds for the second exchange as well, so the reply pointer and length left by slot 1
        // must be cleared before slot 5 is asked.
        EXPECT_TRUE(x.reply_ptr_was_null);
        EXPECT_EQ(x.len_in, 0u);
        EXPECT_EQ(x.ctx_a, ctx->cmi_ctx_a);
        EXPECT_EQ(x.ctx_b, ctx->cmi_ctx_b);
        EXPECT_EQ(x.c91, 91u);
        EXPECT_EQ(x.caller, 5u);
    }
    // The driver binds a queue for the directory, the pass one for its exchanges; both go back.
    ASSERT_EQ(s.bound_handles.size(), 2u);
    EXPECT_EQ(s.exchanges[0].q_handle, s.bound_handles[1]);
    EXPECT_EQ(s.unbinds.size(), 2u);

    // One send per pass, then the driver's and the handler's.
    ASSERT_EQ(s.sends.size(), 3u);
    // All CPU rows come before all memory rows, so every module is asked before the memory table
    // starts. The shares are 200 * 100 / 800 = 25 and 500 * 100 / 1000 = 50.
    EXPECT_EQ(s.sends[0].text, CPU_HEAD + cpu_row(1, sup) + cpu_row(5, card) + MEM_HEAD +
                                   mem_row(1, sup, 25) + mem_row(5, card, 50));
    EXPECT_EQ(s.sends[1].text, "");
    EXPECT_EQ(s.sends[2].text, "");
    const auto &rows = s.sends[0].rows;
    // Rows 0 and 1 belong to the CPU table and rows 2 and 3 to the memory table, each in slot
    // order.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(tags(rows[0]), (std::vector<uint32_t>{0x30FF0063, 0x30FF0066, 0x30FF0067, 0x30FF0068}));
    // The memory row carries free in its third field and the share in its fourth.
    EXPECT_EQ(tags(rows[2]), (std::vector<uint32_t>{0x30FF006B, 0x30FF006C, 0x30FF006E, 0x30FF006D}));
    EXPECT_EQ(rows[2].fields[2].text, fmt("%10d", 600));
    EXPECT_EQ(rows[2].fields[3].text, fmt("%7d", 25));
}

// The slots and nodes run in parallel: nodes[i] is the address expected for slots[i].
struct tor_case {
    const char *name;
    int vchassis_tor;
    std::vector<uint32_t> slots; // asked and printed, in order
    std::vector<uint32_t> nodes;
};

class VchassisTest : public ::testing::TestWithParam<tor_case> {
  protected:
    void SetUp() override { dbl::reset(); }
};

// Slot 2 holds a module in both cases, so only the setting can explain its absence.
TEST_P(VchassisTest, SlotTwoIsLeftOutOnlyUnderTor) {
    const tor_case &c = GetParam();
    chassis(4, {{1, 1}, {2, 4}, {3, 3}});
    dbl::S().vchassis_tor = c.vchassis_tor;
    std::string cpu, mem;
    for (uint32_t slot : c.slots) {
        // With a total of 100 the share equals the used amount, 10 times the slot. Each slot thus
        // has figures of its own, and a reply credited to the wrong slot changes the text.
        figures f{static_cast<int32_t>(slot), 2, 3, 100, 10 * slot, 100 - 10 * slot};
        answer(f);
        cpu += cpu_row(static_cast<int>(slot), f);
        mem += mem_row(static_cast<int>(slot), f, static_cast<int>(10 * slot));
    }
    test::context ctx;
    run_result r = run([&] { return runview_show_system_statistics_module_all(ctx.get()); });
    EXPECT_EQ(r.rc, 0);
    std::vector<uint32_t> nodes;
    for (const dbl::exchange &x : dbl::S().exchanges) nodes.push_back(x.node);
    // Compared as a whole list, so it also shows that slot 2 is not even asked under the setting,
    // rather than just left out of the table.
    EXPECT_EQ(nodes, c.nodes);
    ASSERT_FALSE(dbl::S().sends.empty());
    EXPECT_EQ(dbl::S().sends[0].text, CPU_HEAD + cpu + MEM_HEAD + mem);
}

INSTANTIATE_TEST_SUITE_P(Tor, VchassisTest,
                         ::testing::Values(tor_case{"off", 0, {1, 2, 3}, {0x0101, 0x0201, 0x0302}},
                                           tor_case{"on", 1, {1, 3}, {0x0101, 0x0302}}),
                         [](const auto &info) { return std::string(info.param.name); });

struct share_case {
    const char *name;
    uint32_t total, used, free_kb;
    int share;
};

class MemoryShareTest : public ::testing::TestWithParam<share_case> {
  protected:
    void SetUp() override { dbl::reset(); }
};

// 799 of 800 is 99.875 percent and shows as 99. Without a total there is nothing to divide by, and
// -1 stands in. For the large case 5000000000 / 64000000 gives 78, while a product wrapped to 32
// bits would give 11.
TEST_P(MemoryShareTest, ShareTruncatesAndIsMinusOneWithoutTotal) {
    const share_case &c = GetParam();
    chassis(2, {{1, 3}});
    figures f{1, 2, 3, c.total, c.used, c.free_kb};
    answer(f);
    test::context ctx;
    ctx.add(PARAM_MODULE, 1);
    run_result r = run([&] { return runview_show_system_statistics_module(ctx.get()); });
    EXPECT_EQ(r.rc, 0);
    ASSERT_FALSE(dbl::S().sends.empty());
    EXPECT_EQ(dbl::S().sends[0].text, CPU_HEAD + cpu_row(1, f) + MEM_HEAD + mem_row(1, f, c.share));
}

// 50 GB used of 64 GB: used * 100 passes 2^32, which must not wrap the share.
INSTANTIATE_TEST_SUITE_P(
    Shares, MemoryShareTest,
    ::testing::Values(share_case{"quarter", 800, 200, 600, 25}, share_case{"truncated", 800, 799, 1, 99},
                      share_case{"no_total", 0, 5, 0, -1},
                      share_case{"large_memory", 64000000, 50000000, 14000000, 78}),
    [](const auto &info) { return std::string(info.param.name); });

// Slot 1 answers properly in every case, so text is the message expected for slot 5 alone, used in
// both tables.
struct silent_case {
    const char *name;
    dbl::reply reply; // what slot 5 answers
    std::string text;
};

class SilentModuleTest : public ::testing::TestWithParam<silent_case> {
  protected:
    void SetUp() override { dbl::reset(); }
};

// One bad module does not hide the others: slot 1 keeps its normal rows. It does end the
// repetition with result 1, and the third queued reply stays unused, as the two exchanges show.
TEST_P(SilentModuleTest, ErrorRowsAndTheRepeatingReportStops) {
    const silent_case &c = GetParam();
    chassis(8, {{1, 1}, {5, 3}});
    const figures sup{5, 4, 3, 800, 200, 600};
    answer(sup);
    dbl::S().replies.push_back(c.reply);
    answer(sup); // would serve a second pass
    test::context ctx;
    ctx.add(PARAM_INTERVAL, 10);
    run_result r = run([&] { return runview_show_system_statistics_module_all(ctx.get()); });
    const dbl::state &s = dbl::S();
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, BANNER);
    // The pause of the failed pass still takes place, since the result is acted on only after it.
    EXPECT_EQ(s.sleeps, std::vector<unsigned>{10});
    EXPECT_EQ(s.exchanges.size(), 2u);
    ASSERT_EQ(s.sends.size(), 3u);
    EXPECT_EQ(s.sends[0].text, CPU_HEAD + cpu_row(1, sup) + cpu_error(5, c.text) + MEM_HEAD +
                                   mem_row(1, sup, 25) + mem_error(5, c.text));
    const auto &rows = s.sends[0].rows;
    ASSERT_EQ(rows.size(), 4u);
    // An error row is sent as a single field. In the CPU table it has the first tag of a normal
    // row, 0x30FF0063; in the memory table it has 0x30FF0069, where a normal row begins with
    // 0x30FF006B.
    EXPECT_EQ(tags(rows[1]), std::vector<uint32_t>{0x30FF0063});
    EXPECT_EQ(tags(rows[3]), std::vector<uint32_t>{0x30FF0069});
}

// A failing status takes precedence over a missing payload: the second case has both, and the
// message reports the status and error number.
INSTANTIATE_TEST_SUITE_P(
    Replies, SilentModuleTest,
    ::testing::Values(
        silent_case{"no_reply", {.null_reply = true}, "cmi req-resp with module 5 returned NULL pyld"},
        silent_case{"failed", {.status = -3, .null_reply = true, .err_no = 110},
                    "cmi req-resp with module 5 ret -3, errnum 110"},
        // A failed exchange that still hands back a record is no answer either.
        silent_case{"failed_with_record", {.status = 7, .bytes = stat_reply({}), .err_no = 4},
                    "cmi req-resp with module 5 ret 7, errnum 4"},
        // Shorter than a record: the 100 bytes are all there is, and none is read.
        silent_case{"short", {.bytes = std::vector<uint8_t>(100, 0xAB)},
                    "cmi req-resp with module 5 returned short pyld, 100 bytes"}),
    [](const auto &info) { return std::string(info.param.name); });

// Of the two intervals given, 3 and 10, the last counts, in the banner as well as in the pauses.
// The module parameter between them does not disturb that.
TEST_F(ModuleStatsTest, IntervalPrintsBannerOnceAndRepeatsWholePasses) {
    chassis(2, {{1, 3}});
    const figures f{7, 8, 9, 800, 400, 400};
    answer(f);
    answer(f); // the third pass gets no reply and ends the report
    test::context ctx;
    ctx.add(PARAM_INTERVAL, 3).add(PARAM_MODULE, 1).add(PARAM_INTERVAL, 10);
    run_result r = run([&] { return runview_show_system_statistics_module(ctx.get()); });
    const dbl::state &s = dbl::S();
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, BANNER);
    EXPECT_EQ(s.sleeps, (std::vector<unsigned>{10, 10, 10}));
    // The directory is read once before the first pass and used for all three.
    EXPECT_EQ(s.modules_calls.size(), 1u);
    // Three passes send one table each, and the driver and the handler add one send each.
    ASSERT_EQ(s.sends.size(), 5u);
    const std::string good = CPU_HEAD + cpu_row(1, f) + MEM_HEAD + mem_row(1, f, 50);
    EXPECT_EQ(s.sends[0].text, good);
    EXPECT_EQ(s.sends[1].text, good);
    const std::string none = "cmi req-resp with module 1 returned NULL pyld";
    EXPECT_EQ(s.sends[2].text, CPU_HEAD + cpu_error(1, none) + MEM_HEAD + mem_error(1, none));
    // One queue for the driver and one per pass, each given back.
    std::vector<uint32_t> unbound = s.unbinds;
    // Sorted in a copy because queues need not be given back in the order they were bound; the
    // driver's is bound first and outlives those of the passes. The comparison takes bound_handles
    // to be ascending already.
    std::sort(unbound.begin(), unbound.end());
    EXPECT_EQ(s.bound_handles.size(), 4u);
    EXPECT_EQ(unbound, s.bound_handles);
}

// The 9 is out of range for eight slots but is not refused, because only the last value is
// checked. In the second half slot 3 is valid but empty: nothing is asked, and the result is still
// 0.
TEST_F(ModuleStatsTest, ChosenModuleIsTheLastGivenAndEmptySlotGivesHeadersAlone) {
    chassis(8, {{1, 1}, {5, 3}});
    const figures card{10, 20, 30, 1000, 500, 500};
    answer(card);
    test::context ctx;
    ctx.add(PARAM_MODULE, 9).add(PARAM_MODULE, 5);
    run_result r = run([&] { return runview_show_system_statistics_module(ctx.get()); });
    EXPECT_EQ(r.rc, 0);
    ASSERT_EQ(dbl::S().exchanges.size(), 1u);
    EXPECT_EQ(dbl::S().exchanges[0].node, 0x0502u);
    EXPECT_EQ(dbl::sent_text(), CPU_HEAD + cpu_row(5, card) + MEM_HEAD + mem_row(5, card, 50));

    // Clears the sends and exchanges of the first half, which would otherwise be counted again. It
    // clears the chassis too, so that is set up anew.
    dbl::reset();
    chassis(8, {{1, 1}, {5, 3}});
    test::context empty;
    empty.add(PARAM_MODULE, 3);
    r = run([&] { return runview_show_system_statistics_module(empty.get()); });
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(dbl::S().exchanges.empty());
    EXPECT_EQ(dbl::sent_text(), CPU_HEAD + MEM_HEAD);
}

struct refused_case {
    const char *name;
    std::vector<uint32_t> modules; // PARAM_MODULE values, in order
    // Signed, because the message prints the number with %d: 0xFFFFFFFF appears as -1.
    int shown;
};

class RefusedModuleTest : public ::testing::TestWithParam<refused_case> {
  protected:
    void SetUp() override { dbl::reset(); }
};

// The interval is set to show that the refusal comes before the banner as well: the console has
// the error message and nothing else. The directory is not read either.
TEST_P(RefusedModuleTest, OutOfRangeIsRefusedBeforeAnythingIsAsked) {
    const refused_case &c = GetParam();
    chassis(8, {{1, 1}, {5, 3}});
    answer({});
    test::context ctx;
    ctx.add(PARAM_INTERVAL, 10);
    for (uint32_t m : c.modules) ctx.add(PARAM_MODULE, m);
    run_result r = run([&] { return runview_show_system_statistics_module(ctx.get()); });
    const dbl::state &s = dbl::S();
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, DRIVER + fmt("(2768): invalid module number %d, it must be between 1 and 8\n", c.shown));
    EXPECT_TRUE(s.exchanges.empty());
    EXPECT_TRUE(s.modules_calls.empty());
    EXPECT_TRUE(s.sleeps.empty());
    EXPECT_EQ(dbl::sent_text(), "");
    // A queue bound before the refusal must be given back on this path too.
    EXPECT_EQ(s.unbinds, s.bound_handles);
}

// With no module parameter the number stays 0, which the range check refuses, so a missing value
// and an explicit zero give the same message.
INSTANTIATE_TEST_SUITE_P(Modules, RefusedModuleTest,
                         ::testing::Values(refused_case{"missing", {}, 0}, refused_case{"zero", {0}, 0},
                                           refused_case{"above_count", {9}, 9},
                                           refused_case{"last_counts", {5, 9}, 9},
                                           refused_case{"all_ones", {0xFFFFFFFFu}, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Calls the report body directly, past the range check of the driver. The tables passed in have
// two entries, so the body must make its own check before using module 3 as an index. Both entries
// are marked present, which leaves the number as the only reason to refuse.
TEST_F(ModuleStatsTest, ReportBodyRefusesAModuleOutsideItsTables) {
    module_entry dir[2] = {};
    dir[0].mod_present = dir[1].mod_present = 1;
    sys_stat_rec stats[2];
    char texts[2 * 256];
    test::context ctx;
    ctx.add(PARAM_MODULE, 3);
    run_result r = run([&] { return runview_print_stat_module(7, ctx.get(), dir, stats, texts, 2, 0); });
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "runview_print_stat_module(2655): invalid module number 3, it must be between 1 and 2\n");
    EXPECT_TRUE(dbl::S().exchanges.empty());
    EXPECT_TRUE(dbl::S().sends.empty());
}

struct early_failure_case {
    const char *name;
    uint32_t max_slot;
    int modules_result;
    std::string message;
};

class EarlyFailureTest : public ::testing::TestWithParam<early_failure_case> {
  protected:
    void SetUp() override { dbl::reset(); }
};

// A failure to learn the slot count or to read the directory ends the command before the first
// pass, so there is no exchange and no pause.
TEST_P(EarlyFailureTest, EndsWithResultOneBeforeAnyReport) {
    const early_failure_case &c = GetParam();
    chassis(8, {{1, 1}});
    // Set after chassis, which assigns max_slot itself and would overwrite the value of the case.
    dbl::S().max_slot = c.max_slot;
    dbl::S().max_slot_errno = 19;
    dbl::S().modules_result = c.modules_result;
    test::context ctx;
    run_result r = run([&] { return runview_show_system_statistics_module_all(ctx.get()); });
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, DRIVER + c.message);
    EXPECT_TRUE(dbl::S().exchanges.empty());
    EXPECT_TRUE(dbl::S().sleeps.empty());
    EXPECT_EQ(dbl::sent_text(), "");
    // Every early return has to release the queues bound so far, in these cases in the order of
    // binding.
    EXPECT_EQ(dbl::S().unbinds, dbl::S().bound_handles);
}

// The low eight bits of 256 are zero, which agrees with the 0 in the expected message. The
// directory error appears twice, as 0x2a and as its decimal value 42.
INSTANTIATE_TEST_SUITE_P(
    Failures, EarlyFailureTest,
    ::testing::Values(early_failure_case{"no_slots", 256, 0, "(2764): pdb_get_max_slot() returned 0, errno 19\n"},
                      early_failure_case{"directory", 8, 0x2a,
                                         "(2804): pfm_get_all_modules_in_chassis() failed, err 0x2a - syserr 42\n"}),
    [](const auto &info) { return std::string(info.param.name); });

struct handler_case {
    const char *name;
    int (*handler)(cmd_paraminfo *);
    std::string message;
};

class NoOutputHandleTest : public ::testing::TestWithParam<handler_case> {
  protected:
    void SetUp() override { dbl::reset(); }
};

// Without an output handle the handler prints its message and carries on: the module is asked once
// and the result is 0, but no table is sent.
TEST_P(NoOutputHandleTest, ReportsAndStillRunsWithoutSending) {
    const handler_case &c = GetParam();
    chassis(2, {{1, 3}});
    answer({1, 2, 3, 800, 200, 600});
    dbl::S().rx = 0;
    test::context ctx;
    // The one-module handler needs this to pass its range check. The all-modules handler gets it
    // as well and still returns 0 with one exchange, as slot 1 is the only one present.
    ctx.add(PARAM_MODULE, 1);
    run_result r = run([&] { return c.handler(ctx.get()); });
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(dbl::S().exchanges.size(), 1u);
    EXPECT_TRUE(dbl::S().sends.empty());
}

// Both handlers have their own copy of the check, so each is tested with its own name and number
// in the message.
INSTANTIATE_TEST_SUITE_P(
    Handlers, NoOutputHandleTest,
    ::testing::Values(handler_case{"one", runview_show_system_statistics_module,
                                   "runview_show_system_statistics_module:2861 cmd_paraminfo_to_rxhandle failed\n"},
                      handler_case{"all", runview_show_system_statistics_module_all,
                                   "runview_show_system_statistics_module_all:2879 cmd_paraminfo_to_rxhandle failed\n"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
