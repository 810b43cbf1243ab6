/*
 * Runs the process CPU table commands against a scripted platform and compares console output,
 * sent text, rows and requests. A test queues replies in the order the command asks for them:
 * table records, the null reply that ends the list, then two statistics samples for the summary
 * below the table. Table and summary go out in one send, while the console gets a newline or an
 * error message. Further suites cover the tags, the parsing of the one-second share, refused
 * targets and the way to a line card's node.
 */
#include "context_builder.h"
#include "platform_double.h"
#include "record_bytes.h"

#include <runview.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

const char kHeader[] = "\nPID    Runtime(ms)  Invoked   uSecs  1Sec    Process\n"
                       "-----  -----------  --------  -----  ------  -----------\n";
const char kNote[] = "Please note that only processes from the requested vdc are shown above\n";

dbl::reply stat_reply(const uint64_t (&counters)[7]) { return {0, test::stat_record(counters)}; }

class ProcCpuTest : public ::testing::Test {
  protected:
    void SetUp() override { dbl::reset(); }

    // Scripts the replies of one table: the records, the end of the list, then two statistics
    // samples whose deltas give 4 / 4 / 92.
    void script(const std::vector<test::proc_fields> &records) {
        for (const auto &r : records) dbl::S().replies.push_back({0, test::proc_record(r)});
        // A null reply with status 0 is the regular end of the list, unlike a reply with an error
        // status.
        dbl::S().replies.push_back({.null_reply = true});
        dbl::S().replies.push_back(stat_reply({10, 10, 10, 10, 10, 10, 10}));
        // Against the sample before, the deltas are 3, 1, 2, 90, 2, 1, 1, which add up to 100:
        // user is 3 + 1, kernel 2 + 1 + 1 and idle 90 + 2.
        dbl::S().replies.push_back(stat_reply({13, 11, 12, 100, 12, 11, 11}));
    }

    // Takes a callable so that handlers with different arguments share the capture. The handler's
    // result is returned and its standard output replaces the former content of out; standard
    // error is dropped.
    template <typename F> int run(F handler) {
        dbl::capture cap;
        dbl::capture_start(cap);
        int rc = handler();
        out = dbl::capture_stop(cap).first;
        return rc;
    }

    std::string out;
};

TEST_F(ProcCpuTest, SupervisorTableThenSummaryExactly) {
    // The second record tests the column widths: 4000000000 exceeds both the signed 32-bit range
    // and the eight columns of its heading, so it must print unsigned and push the rest of the row
    // to the right instead of being cut.
    script({{.cursor_key = 4, .pid = 321, .name = "sshd", .invoked = 42, .usecs = 35, .runtime_ms = 1500,
             .cpu_1sec = "12.345"},
            {.cursor_key = 5, .pid = 7, .name = "kworker/0:1", .invoked = 4000000000u, .runtime_ms = 0,
             .cpu_1sec = "100"}});
    test::context ctx(2);
    EXPECT_EQ(run([&] { return runview_cli_show_proc_cpu(ctx.get()); }), 0);
    EXPECT_EQ(out, "\n");
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    EXPECT_EQ(dbl::S().sends[0].text, std::string(kHeader) +
                                          "  321         1500        42     35  12.34%  sshd\n"
                                          "    7            0  4000000000      0  100.00%  kworker/0:1\n"
                                          "CPU util  :    4.00% user,    4.00% kernel,   92.00% idle\n" +
                                          kNote);
    const auto &x = dbl::S().exchanges;
    // Three table requests, two answered by records and one that meets the end, and then the two
    // samples.
    ASSERT_EQ(x.size(), 5u);
    for (const auto &e : x) EXPECT_FALSE(e.remote);
    // The walk starts from a zero cursor. A later request repeats the key and pid of the record
    // before it, so the third one carries 5 and 7.
    EXPECT_EQ(test::get_be32(x[0].req, 0), 0u);
    EXPECT_EQ(test::get_be32(x[0].req, 4), 0u);
    EXPECT_EQ(test::get_be32(x[2].req, 0), 5u);
    EXPECT_EQ(test::get_be32(x[2].req, 4), 7u);
    EXPECT_EQ(x[3].opcode, 3612u);
    EXPECT_EQ(x[3].caller, 5u);
    EXPECT_EQ(x[4].opcode, 3612u);
}

TEST_F(ProcCpuTest, NoProcessesGiveHeaderThenSummary) {
    script({});
    test::context ctx(2);
    EXPECT_EQ(run([&] { return runview_cli_show_proc_cpu(ctx.get()); }), 0);
    EXPECT_EQ(out, "\n");
    EXPECT_EQ(dbl::sent_text(),
              std::string(kHeader) + "CPU util  :    4.00% user,    4.00% kernel,   92.00% idle\n" + kNote);
}

struct tag_case {
    const char *name;
    uint32_t cmd_id;
    uint32_t info_type;
    uint32_t tags[6]; // PID, Runtime(ms), Invoked, uSecs, 1Sec, Process, in the row's order
};

class ProcCpuTags : public ProcCpuTest, public ::testing::WithParamInterface<tag_case> {};

TEST_P(ProcCpuTags, CmdIdChoosesTagsAndInfoType) {
    const tag_case &c = GetParam();
    script({{.pid = 1, .name = "a"}});
    test::context ctx(c.cmd_id);
    run([&] { return runview_cli_show_proc_cpu(ctx.get()); });
    const auto &rows = dbl::S().sends.at(0).rows;
    ASSERT_GE(rows.size(), 1u);
    ASSERT_EQ(rows[0].fields.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[0].fields[i].tag, c.tags[i]);
    }
    // Only the two list requests carry an info type; the statistics exchanges after them have no
    // request body.
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(test::get_be32(dbl::S().exchanges[i].req, 8), c.info_type);
}

// Command 3 differs from 2 in the requested info type alone. Command 4 gives the three counters
// the same 0x11 prefix as the PID instead of 0x14, and its numbers 0x12 to 0x17 end just below
// 0x18, where its summary tags begin.
INSTANTIATE_TEST_SUITE_P(
    ByCmdId, ProcCpuTags,
    ::testing::Values(
        tag_case{"cmd2", 2, 2, {0x11FF0008, 0x14FF0009, 0x14FF000A, 0x14FF000B, 0x45FF000C, 0x30FF000D}},
        tag_case{"cmd0", 0, 2, {0x11FF0008, 0x14FF0009, 0x14FF000A, 0x14FF000B, 0x45FF000C, 0x30FF000D}},
        tag_case{"cmd3_sorted", 3, 3, {0x11FF0008, 0x14FF0009, 0x14FF000A, 0x14FF000B, 0x45FF000C, 0x30FF000D}},
        tag_case{"cmd4_signed", 4, 2, {0x11FF0012, 0x11FF0013, 0x11FF0014, 0x11FF0015, 0x45FF0016, 0x30FF0017}},
        tag_case{"cmd7", 7, 2, {0x11FF003E, 0x14FF003F, 0x14FF0040, 0x14FF0041, 0x45FF0042, 0x30FF0043}}),
    [](const auto &info) { return std::string(info.param.name); });

// The share is cut, not rounded, after conversion to binary floating point: 0.29 shows as 0.28,
// and 42.1 as 42.09, which fits single precision, where 42.1 is held as about 42.099998. A leading
// blank and a trailing percent sign do no harm, text without a number gives 0.00, and 1e30 is held
// at the largest signed 32-bit integer.
TEST_F(ProcCpuTest, OneSecondShareIsReadFromItsText) {
    const std::pair<std::string, const char *> cases[] = {
        {"12.345", "12.34"}, {"3.5", "3.50"}, {"0.29", "0.28"}, {" 42.1%", "42.09"}, {"abc", "0.00"},
        {"", "0.00"},        {"-", "0.00"},   {"1e30", "2147483647.00"}};
    std::vector<test::proc_fields> records;
    // One record per case, in order, so that row i belongs to cases[i].
    for (const auto &c : cases) records.push_back({.name = "p", .cpu_1sec = c.first});
    script(records);
    test::context ctx(2);
    run([&] { return runview_cli_show_proc_cpu(ctx.get()); });
    const auto &rows = dbl::S().sends.at(0).rows;
    ASSERT_EQ(rows.size(), std::size(cases) + 1); // and the summary
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(rows[i].fields[4].text, cases[i].second);
        EXPECT_EQ(rows[i].fields[4].kind, FT_DECIMAL);
    }
}

TEST_F(ProcCpuTest, UnterminatedShareIsReadWithinItsField) {
    // 32 digits and no zero byte, and the reply goes on with another digit after the record: a
    // scan that ran past the field would read 7.
    auto bytes = test::proc_record({.name = "p", .cpu_1sec = std::string(32, '0')});
    bytes.push_back('7');
    bytes.push_back('\0');
    dbl::S().replies.push_back({0, bytes});
    // With no records this adds just the end of the list and the samples, so it has to come after
    // the handmade record.
    script({});
    test::context ctx(2);
    run([&] { return runview_cli_show_proc_cpu(ctx.get()); });
    EXPECT_EQ(dbl::S().sends.at(0).rows.at(0).fields.at(4).text, "0.00");
}

TEST_F(ProcCpuTest, FullLengthNameIsCutAtItsField) {
    // the field after the name starts with a letter: a text size past 64 would show it
    script({{.name = std::string(64, 'n'), .invoked = 0x41424344}});
    test::context ctx(2);
    run([&] { return runview_cli_show_proc_cpu(ctx.get()); });
    EXPECT_EQ(dbl::S().sends.at(0).rows.at(0).fields.at(5).text, std::string(64, 'n'));
}

// An error status in the middle of the list ends the table but not the command: the row already
// written stays, the summary follows and the result is 0. The deltas 1, 1 and 1 tell this summary
// from the usual 4 / 4 / 92.
TEST_F(ProcCpuTest, FailedListKeepsRowsAndStillSummarises) {
    dbl::S().replies.push_back({0, test::proc_record({.pid = 9, .name = "a"})});
    dbl::S().replies.push_back({.status = 0x21});
    dbl::S().replies.push_back(stat_reply({0, 0, 0, 0, 0, 0, 0}));
    dbl::S().replies.push_back(stat_reply({1, 0, 1, 1, 0, 0, 0}));
    test::context ctx(2);
    EXPECT_EQ(run([&] { return runview_cli_show_proc_cpu(ctx.get()); }), 0);
    EXPECT_EQ(out, "\n");
    const std::string text = dbl::sent_text();
    EXPECT_NE(text.find("    9 "), std::string::npos);
    EXPECT_NE(text.find("CPU util  :   33.33% user,   33.33% kernel,   33.33% idle\n"), std::string::npos);
}

struct vdc_case {
    const char *name;
    uint32_t current;
    uint16_t target;
    int result;
    const char *console;
};

class ProcCpuVdc : public ProcCpuTest, public ::testing::WithParamInterface<vdc_case> {};

// The refusal comes before the newline that opens a normal run, and no exchange or sleep takes
// place. From vdc 2 another vdc is refused with 1; from vdc 1 a target that does not exist gives a
// message but still the result 0.
TEST_P(ProcCpuVdc, RefusedOrMissingVdcSendsNothing) {
    const vdc_case &c = GetParam();
    dbl::S().current_vdc = c.current;
    test::context ctx(2);
    ctx.vdc(c.target);
    EXPECT_EQ(run([&] { return runview_cli_show_proc_cpu_generic(ctx.get(), 0x0302); }), c.result);
    EXPECT_EQ(out, c.console);
    EXPECT_TRUE(dbl::S().sends.empty());
    EXPECT_TRUE(dbl::S().exchanges.empty());
    EXPECT_TRUE(dbl::S().sleeps.empty());
}

INSTANTIATE_TEST_SUITE_P(Target, ProcCpuVdc,
                         ::testing::Values(vdc_case{"refused", 2, 3, 1, "Bad vdc-id: 3. Only current vdc supported\n"},
                                           vdc_case{"not_created", 1, 4, 0, "vdc-id 4 not created\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The message names the generic handler although the plain one was called, since the send takes
// place there.
TEST_F(ProcCpuTest, FailedSendIsReportedAndTheResultStaysZero) {
    script({});
    dbl::S().send_results.push_back(-2);
    test::context ctx(2);
    EXPECT_EQ(run([&] { return runview_cli_show_proc_cpu(ctx.get()); }), 0);
    EXPECT_EQ(out, "\nrunview_cli_show_proc_cpu_generic: cmd_prt_send() returned -2 on line 846\n");
}

TEST_F(ProcCpuTest, LineCardIsAskedAtItsNodeForTableAndSummary) {
    dbl::S().max_slot = 4;
    // The position in this list is the module number, counted from 1, so module 3 is the entry
    // with 7 as its first argument. It is reached at node 0x0302.
    dbl::S().modules = {dbl::module(1, 1), dbl::module(4, 1), dbl::module(7, 1), dbl::module(2, 1)};
    script({{.pid = 1, .name = "lc"}});
    test::context ctx(4);
    ctx.add(PARAM_CPU_MODULE, 2).add(PARAM_CPU_MODULE, 3); // the last one counts
    EXPECT_EQ(run([&] { return runview_cli_show_proc_cpu_module(ctx.get()); }), 0);
    EXPECT_EQ(out, "\n");
    const dbl::state &s = dbl::S();
    ASSERT_EQ(s.exchanges.size(), 4u);
    for (const auto &x : s.exchanges) {
        EXPECT_TRUE(x.remote);
        EXPECT_EQ(x.node, 0x0302u);
    }
    EXPECT_EQ(s.exchanges[2].opcode, 3612u);
    EXPECT_EQ(s.exchanges[2].caller, 10u);
    ASSERT_EQ(s.modules_calls.size(), 1u);
    EXPECT_EQ(s.modules_calls[0], (std::pair<uint32_t, uint32_t>{s.bound_handles.at(0), 4}));
    // every queue bound is given back, the handler's own last
    ASSERT_EQ(s.bound_handles.size(), 4u); // the handler's, one per table request, the summary's
    EXPECT_EQ(s.unbinds, (std::vector<uint32_t>{s.bound_handles[1], s.bound_handles[2], s.bound_handles[3],
                                                s.bound_handles[0]}));
    ASSERT_EQ(s.sends.size(), 1u);
    EXPECT_NE(s.sends[0].text.find("CPU util  :"), std::string::npos);
}

struct module_case {
    const char *name;
    uint32_t max_slot;
    int modules_result;
    int module_number; // -1: no parameter
    int result;
    const char *console;
};

class ProcCpuModule : public ProcCpuTest, public ::testing::WithParamInterface<module_case> {};

TEST_P(ProcCpuModule, RefusalsPrintTheirMessageAndSendNothing) {
    const module_case &c = GetParam();
    dbl::S().max_slot = c.max_slot;
    dbl::S().max_slot_errno = 19;
    dbl::S().modules_result = c.modules_result;
    dbl::S().modules = {dbl::module(1, 1), dbl::module(4, 1), dbl::module(2, 0, 5), dbl::module(2, 1)};
    test::context ctx(4);
    if (c.module_number >= 0) ctx.add(PARAM_CPU_MODULE, static_cast<uint32_t>(c.module_number));
    EXPECT_EQ(run([&] { return runview_cli_show_proc_cpu_module(ctx.get()); }), c.result);
    EXPECT_EQ(out, c.console);
    EXPECT_TRUE(dbl::S().sends.empty());
    EXPECT_EQ(dbl::S().pending_text, "");
    EXPECT_TRUE(dbl::S().exchanges.empty());
    // Holds for refusals before and after a queue is bound: whatever was bound has been released.
    EXPECT_EQ(dbl::S().unbinds, dbl::S().bound_handles);
}

// A slot count of 256 is reported as 0, as when only its low eight bits are kept. A missing
// parameter acts like module number 0. When the directory lookup fails, its error code 0x40a,
// which is 1034 in decimal, becomes the result of the command instead of 1.
INSTANTIATE_TEST_SUITE_P(
    Checks, ProcCpuModule,
    ::testing::Values(
        module_case{"missing", 4, 0, -1, 1,
                    "runview_cli_show_proc_cpu_module(2920): invalid module number 0 it has be between 1 and 4\n"},
        module_case{"zero", 4, 0, 0, 1,
                    "runview_cli_show_proc_cpu_module(2920): invalid module number 0 it has be between 1 and 4\n"},
        module_case{"above_slot_count", 4, 0, 5, 1,
                    "runview_cli_show_proc_cpu_module(2920): invalid module number 5 it has be between 1 and 4\n"},
        module_case{"no_slots", 256, 0, 1, 1,
                    "runview_cli_show_proc_cpu_module(2913): pdb_get_max_slot() returned 0, errno 19\n"},
        module_case{"absent", 4, 0, 3, 1, "module 3 is absent\n"},
        module_case{"supervisor_kind_1", 4, 0, 1, 1,
                    "runview_cli_show_proc_cpu_module(2956):  Not a valid LC module number\n"},
        module_case{"supervisor_kind_4", 4, 0, 2, 1,
                    "runview_cli_show_proc_cpu_module(2956):  Not a valid LC module number\n"},
        module_case{"directory_fails", 4, 0x40a, 4, 0x40a,
                    "runview_cli_show_proc_cpu_module(2942): pfm_get_all_modules_in_chassis() failed, err 0x40a - "
                    "syserr 1034\n"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
