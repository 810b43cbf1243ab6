#include "context_builder.h"
#include "platform_double.h"
#include "process/proc_log_bytes.h"
#include "process/proc_log_rec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Compared byte for byte, so the spacing of the columns is part of what is tested. With no rows
// this is the whole text sent.
const char *const HEADING = "VDC Process          PID     Normal-exit  Stack  Core   Log-create-time\n"
                            "--- ---------------  ------  -----------  -----  -----  ---------------\n";
// Expected on stdout, not in the text handed to the send call, which is why the tests that look
// for it capture the console.
const char *const NOTE =
    "\nNOTE: core files reside on active sup, run \"show cores\" on active to list the core files.\n";

// Fixes the time zone so that ctime's text is known.
class LogTest : public ::testing::Test {
  protected:
    // The reset drops replies and recordings left by an earlier test. tzset has to follow setenv,
    // because the C library keeps the zone it read last.
    void SetUp() override {
        dbl::reset();
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        // The fixture's zone must not reach tests outside it, and the removal only counts once
        // tzset has run again.
        unsetenv("TZ");
        tzset();
    }
    // Queues one reply with exchange status 0, which means success. The order of calls is the
    // order in which the handler meets the records, and fields left out of f take the defaults of
    // log_fields.
    static void script(const test::log_fields &f) { dbl::S().replies.push_back({0, test::log_record(f)}); }
};

// 86400 * 365 seconds is one year of 365 days after the epoch, hence 1 January 1971. The entry
// "1a2b_proc" is shown as "proc", without the part up to the underscore. A stack value of 2 also
// gives Y, so the flag is not compared with 1.
TEST_F(LogTest, HeadingAndRowText) {
    test::context ctx(10);
    script({.pid = 4321, .log_time = 86400 * 365, .normal_exit = 1, .stack = 0, .core = 1, .entry = "1a2b_proc"});
    script({.pid = 7, .log_time = 0, .normal_exit = 0, .stack = 2, .core = 0, .entry = "_sh"});
    EXPECT_EQ(runview_cli_show_proc_log(ctx.get()), 0);
    // An ASSERT, because the next check indexes sends[0], which is undefined on an empty vector.
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    EXPECT_EQ(dbl::S().sends[0].text,
              std::string(HEADING) +
                  "  1 proc             4321              Y      N      Y Fri Jan  1 00:00:00 1971\n"
                  "  1 sh               7                 N      Y      N Thu Jan  1 00:00:00 1970\n");
}

// The pid and entry name of the last record serve as the cursor for the next request. Two records
// therefore give three requests, with the cursors 0 and "", 11 and "1_a", then 22 and the long
// name.
TEST_F(LogTest, RequestsFollowEachEntry) {
    test::context ctx(10);
    script({.pid = 11, .entry = "1_a"});
    script({.pid = 22, .entry = std::string(64, 'e')}); // fills the 64 bytes: no NUL, no row
    runview_cli_show_proc_log(ctx.get());
    const auto &x = dbl::S().exchanges;
    ASSERT_EQ(x.size(), 3u);
    // These words stay the same through the whole walk. Only the pid at offset 4 and the name
    // change from one request to the next.
    for (const auto &e : x) {
        EXPECT_EQ(e.opcode, 3621u);
        EXPECT_EQ(e.req_kind, REQ_GETNEXT);
        EXPECT_FALSE(e.remote);
        EXPECT_EQ(test::get_be32(e.req, 0), 0u);
        EXPECT_EQ(test::get_be32(e.req, 8), 5u);
    }
    EXPECT_EQ(test::get_be32(x[0].req, 4), 0u);
    EXPECT_EQ(test::request_name(x[0].req), "");
    EXPECT_EQ(test::get_be32(x[1].req, 4), 11u);
    EXPECT_EQ(test::request_name(x[1].req), "1_a");
    // The record with pid 22 gives no row but still moves the cursor. Otherwise the next request
    // would ask after pid 11 again and the walk would not advance.
    EXPECT_EQ(test::get_be32(x[2].req, 4), 22u);
    EXPECT_EQ(test::request_name(x[2].req), std::string(63, 'e')); // the request holds 63
}

// When row is false the entry must be left out of the listing, and process is not compared.
struct entry_case {
    const char *name;
    std::string entry;
    bool row;
    std::string process;
};

class EntryFilterTest : public LogTest, public ::testing::WithParamInterface<entry_case> {};

// The second record is good in each case, so it shows that a skipped entry does not end the list:
// two rows when the first entry is accepted, one when it is not.
TEST_P(EntryFilterTest, RowOrSkipAndTheCursorMovesOn) {
    const entry_case &c = GetParam();
    test::context ctx(10);
    script({.pid = 55, .entry = c.entry});
    script({.pid = 66, .entry = "2_next"});
    runview_cli_show_proc_log(ctx.get());
    const auto &s = dbl::S();
    ASSERT_EQ(s.sends.size(), 1u);
    const auto &rows = s.sends[0].rows;
    ASSERT_EQ(rows.size(), c.row ? 2u : 1u);
    if (c.row) {
        EXPECT_EQ(rows[0].fields[1].text, c.process);
    }
    EXPECT_EQ(rows.back().fields[1].text, "next");
    // One request for each record and one that finds the end, whether or not the first record made
    // a row.
    ASSERT_EQ(s.exchanges.size(), 3u);
    EXPECT_EQ(test::get_be32(s.exchanges[1].req, 4), 55u);
    // The cursor carries the raw entry, prefix included, cut to 63 characters. That cut matters
    // for the two entries that fill 64 bytes.
    EXPECT_EQ(test::request_name(s.exchanges[1].req), c.entry.substr(0, 63));
}

// The part before the first underscore must read as a hex number to its last character: "1a2b"
// passes, "1g" stops at the g and fails. A 0x marker, leading blanks, a sign and an empty prefix
// are accepted. Later underscores belong to the name, so "ab_my_proc" gives "my_proc". An entry of
// 64 bytes has no terminating zero, yet "1_" and 62 letters must still give all 62.
INSTANTIATE_TEST_SUITE_P(
    Entries, EntryFilterTest,
    ::testing::Values(entry_case{"hex", "1a2b_proc", true, "proc"},
                      entry_case{"not_hex", "xyz_proc", false, ""},
                      entry_case{"no_underscore", "1a2bproc", false, ""},
                      entry_case{"empty_prefix", "_proc", true, "proc"},
                      entry_case{"marker", "0x1F_proc", true, "proc"},
                      entry_case{"blank_and_sign", " -1f_proc", true, "proc"},
                      entry_case{"bad_digit", "1g_proc", false, ""},
                      entry_case{"first_underscore", "ab_my_proc", true, "my_proc"},
                      entry_case{"fills_64", "1_" + std::string(62, 'n'), true, std::string(62, 'n')},
                      entry_case{"fills_64_no_underscore", std::string(64, 'a'), false, ""}),
    [](const auto &info) { return std::string(info.param.name); });

struct tag_case {
    const char *name;
    uint32_t cmd_id;
    bool vdc_all;
    // VDC, Process, PID, Normal-exit, Stack, Core, Log-create-time
    std::array<uint32_t, 7> tags;
};

class TagTest : public LogTest, public ::testing::WithParamInterface<tag_case> {};

// One row: the row format's text and its seven fields, in column order, with the kinds and
// tags of the listing and command id, and nothing more.
TEST_P(TagTest, SevenFieldsOfTheRowFormat) {
    const tag_case &c = GetParam();
    test::context ctx(c.cmd_id);
    ctx.vdc(2);
    dbl::S().max_vdc = 1;
    script({.pid = 9, .log_time = 86400 * 365, .normal_exit = 0, .stack = 1, .core = 0, .entry = "3_bgp"});
    if (c.vdc_all) runview_cli_show_proc_log_vdc_all(ctx.get());
    else runview_cli_show_proc_log(ctx.get());
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    const char *vdc = c.vdc_all ? "1" : "2";
    char row[128];
    std::snprintf(row, sizeof row, "%3s %-15s  %-6s  %11s  %5s  %5s %s", vdc, "bgp", "9", "N", "Y", "N",
                  "Fri Jan  1 00:00:00 1971\n");
    EXPECT_EQ(dbl::S().sends[0].text, std::string(HEADING) + row);
    ASSERT_EQ(dbl::S().sends[0].rows.size(), 1u);
    const auto &f = dbl::S().sends[0].rows[0].fields;
    ASSERT_EQ(f.size(), 7u);
    const uint32_t kinds[7] = {FT_INT, FT_STRING, FT_INT, FT_STRING, FT_STRING, FT_STRING, FT_STRING};
    const char *const texts[7] = {vdc, "bgp", "9", "N", "Y", "N", "Fri Jan  1 00:00:00 1971\n"};
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f[i].tag, c.tags[i]);
        EXPECT_EQ(f[i].kind, kinds[i]);
        EXPECT_EQ(f[i].text, texts[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tags, TagTest,
    ::testing::Values(
        tag_case{"cmd10", 10, false, {0x11FF001C, 0x30FF001D, 0x11FF001E, 0x30FF001F, 0x30FF0020, 0x30FF0021, 0x30FF0022}},
        tag_case{"cmd11", 11, false, {0x11FF0044, 0x30FF0045, 0x11FF0046, 0x30FF0047, 0x30FF0048, 0x30FF0049, 0x30FF004A}},
        tag_case{"cmd12", 12, false, {0, 0, 0, 0, 0, 0, 0}},
        tag_case{"cmd0", 0, false, {0, 0, 0, 0, 0, 0, 0}},
        tag_case{"vdc_all", 13, true, {0x11FF0025, 0x30FF0026, 0x11FF0027, 0x30FF0028, 0x30FF0029, 0x30FF002A, 0x30FF002B}},
        tag_case{"vdc_all_cmd10", 10, true, {0x11FF0025, 0x30FF0026, 0x11FF0027, 0x30FF0028, 0x30FF0029, 0x30FF002A,
                                             0x30FF002B}},
        tag_case{"vdc_all_cmd11", 11, true, {0x11FF0025, 0x30FF0026, 0x11FF0027, 0x30FF0028, 0x30FF0029, 0x30FF002A,
                                             0x30FF002B}}),
    [](const auto &info) { return std::string(info.param.name); });

// The word at offset 8 means nothing to the library: whatever it holds, every log handler
// writes, asks and prints the same.
TEST_F(LogTest, WordAtOffset8ChangesNothing) {
    test::temp_dir dir;
    std::string path = dir.file("log", "one line\n");
    auto run = [&](uint32_t word8) {
        dbl::reset();
        dbl::S().max_vdc = 1;
        for (int i = 0; i < 4; ++i) {
            std::vector<uint8_t> rec = test::log_record({.pid = 7, .log_time = 86400, .entry = "1_p", .path = path});
            test::put_be32(rec, 8, word8);
            dbl::S().replies.push_back({0, rec});
            dbl::S().replies.push_back({.null_reply = true});
        }
        test::context ctx(10);
        dbl::capture cap;
        dbl::capture_start(cap);
        runview_cli_show_proc_log(ctx.get());
        runview_cli_show_proc_log_vdc_all(ctx.get());
        runview_cli_show_proc_log_details(ctx.get());
        ctx.add(PARAM_PID, 7);
        runview_cli_show_proc_log_pid(ctx.get());
        auto [out, err] = dbl::capture_stop(cap);
        std::string seen = out + err;
        for (const auto &s : dbl::S().sends) {
            seen += s.text;
            for (const auto &row : s.rows) {
                for (const auto &field : row.fields) seen += std::to_string(field.tag) + "=" + field.text + ";";
            }
        }
        for (const auto &x : dbl::S().exchanges) seen.append(x.req.begin(), x.req.end());
        return seen;
    };
    std::string with_zero = run(0);
    EXPECT_NE(with_zero.find("one line"), std::string::npos);
    for (uint32_t word8 : {0x0300u, 0x008Bu, 0xFFFFFFFFu}) EXPECT_EQ(run(word8), with_zero) << word8;
}

// A VDC given in the command wins over the current one, so the first context shows 5. The second
// gives none and falls back to the current VDC, 3.
TEST_F(LogTest, VdcColumnIsTheTargetVdc) {
    dbl::S().current_vdc = 3;
    test::context given(10);
    given.vdc(5);
    test::context absent(10);
    for (auto *ctx : {&given, &absent}) {
        // Only the recordings are cleared between the two runs. A full reset would also undo
        // current_vdc.
        dbl::S().sends.clear();
        dbl::S().exchanges.clear();
        script({.pid = 1});
        script({.pid = 2});
        runview_cli_show_proc_log(ctx->get());
        std::string want = ctx == &given ? "5" : "3";
        for (const auto &row : dbl::S().sends.at(0).rows) EXPECT_EQ(row.fields[0].text, want);
        for (const auto &e : dbl::S().exchanges) EXPECT_EQ(test::get_be32(e.req, 12), std::stoul(want));
    }
    EXPECT_TRUE(dbl::S().vdc_is_created_calls.empty()); // no target-VDC check
}

// Six requests are expected: VDC 1 takes three for two records and the end, VDC 2 takes one that
// fails, and VDC 3 takes two. The failure ends the list of VDC 2 only.
TEST_F(LogTest, EveryVdcStartsFromAnEmptyCursor) {
    dbl::S().max_vdc = 0xAB0003; // low 16 bits: 3
    test::context ctx;
    script({.pid = 10, .entry = "1_a"});
    script({.pid = 11, .entry = "1_b"});
    // The end of VDC 1 has to be queued as a null reply, since an empty queue can only mark the
    // end after the last record.
    dbl::S().replies.push_back({.null_reply = true});                 // end of VDC 1
    dbl::S().replies.push_back({.status = 13, .null_reply = true});   // VDC 2 fails
    script({.pid = 30, .entry = "1_c"});                               // VDC 3
    EXPECT_EQ(runview_cli_show_proc_log_vdc_all(ctx.get()), 0);
    const auto &x = dbl::S().exchanges;
    ASSERT_EQ(x.size(), 6u);
    const uint32_t vdcs[6] = {1, 1, 1, 2, 3, 3};
    for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(test::get_be32(x[i].req, 12), vdcs[i]) << i;
    // Requests 0, 3 and 4 are the first of VDC 1, 2 and 3. A cursor carried over would show pid 11
    // in the later two.
    for (size_t i : {0u, 3u, 4u}) {
        EXPECT_EQ(test::get_be32(x[i].req, 4), 0u) << i;
        EXPECT_EQ(test::request_name(x[i].req), "") << i;
    }
    EXPECT_EQ(test::get_be32(x[5].req, 4), 30u);
    const auto &rows = dbl::S().sends.at(0).rows;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].fields[0].text, "1");
    EXPECT_EQ(rows[1].fields[1].text, "b");
    EXPECT_EQ(rows[2].fields[0].text, "3");
}

struct highest_case {
    const char *name;
    uint32_t max_vdc;
};

class NoVdcTest : public LogTest, public ::testing::WithParamInterface<highest_case> {};

// Without a VDC to walk, the handler asks for nothing but still sends the heading and, in state 2,
// prints the note.
TEST_P(NoVdcTest, HeadingSendAndNoteOnly) {
    dbl::S().max_vdc = GetParam().max_vdc;
    test::context ctx;
    ctx->sup_state = 2;
    dbl::capture cap;
    dbl::capture_start(cap);
    EXPECT_EQ(runview_cli_show_proc_log_vdc_all(ctx.get()), 0);
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_TRUE(dbl::S().exchanges.empty());
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    EXPECT_EQ(dbl::S().sends[0].text, HEADING);
    EXPECT_EQ(out, NOTE);
}

// Only the low 16 bits give the highest VDC, so 0x10000 counts as 0.
INSTANTIATE_TEST_SUITE_P(Highest, NoVdcTest,
                         ::testing::Values(highest_case{"zero", 0}, highest_case{"low_bits_zero", 0x10000}),
                         [](const auto &info) { return std::string(info.param.name); });

// 65535 is the largest 16-bit value, so a 16-bit loop counter would wrap to 0 and never pass the
// limit. With no replies queued each VDC takes exactly one request, which makes 65535 in all.
TEST_F(LogTest, HighestVdc65535Ends) {
    dbl::S().max_vdc = 0xFFFF;
    test::context ctx;
    ctx->q_handle = 0x42;
    EXPECT_EQ(runview_cli_show_proc_log_vdc_all(ctx.get()), 0);
    ASSERT_EQ(dbl::S().exchanges.size(), 0xFFFFu);
    EXPECT_EQ(test::get_be32(dbl::S().exchanges.back().req, 12), 0xFFFFu);
}

// The console member is the whole text expected on stdout, so an empty string means that nothing
// may be printed.
struct note_case {
    const char *name;
    bool vdc_all;
    uint32_t sup_state;
    int send_result;
    std::string console;
};

class NoteTest : public LogTest, public ::testing::WithParamInterface<note_case> {};

// A failed send is reported on stdout but does not change the result, which stays 0.
TEST_P(NoteTest, ConsoleAfterTheSend) {
    const note_case &c = GetParam();
    test::context ctx(10);
    ctx->sup_state = c.sup_state;
    dbl::S().send_results.push_back(c.send_result);
    script({});
    dbl::capture cap;
    dbl::capture_start(cap);
    int rc = c.vdc_all ? runview_cli_show_proc_log_vdc_all(ctx.get()) : runview_cli_show_proc_log(ctx.get());
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, c.console);
    EXPECT_EQ(dbl::S().sends.size(), 1u);
    EXPECT_EQ(dbl::S().sends[0].text.find("NOTE"), std::string::npos);
}

// The note depends on sup_state alone: 2 prints it, 1 and 0 do not. When the send fails in state
// 2, the error line comes before the note. The line numbers in the messages are part of the
// expected text.
INSTANTIATE_TEST_SUITE_P(
    Console, NoteTest,
    ::testing::Values(note_case{"standby", false, 2, 0, NOTE}, note_case{"active", false, 1, 0, ""},
                      note_case{"vdc_all_standby", true, 2, 0, NOTE},
                      note_case{"send_fails", false, 2, 5,
                                std::string("runview_cli_show_proc_log: cmd_prt_send() returned 5 on line 1729\n") + NOTE},
                      note_case{"vdc_all_send_fails", true, 0, -2,
                                "runview_cli_show_proc_log_vdc_all: cmd_prt_send() returned -2 on line 1780\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// An output handle of 0 makes the handler return 1 before it asks or sends anything. sup_state is
// 2 here to show that the note is left out as well.
TEST_F(LogTest, VdcAllWithoutOutputHandle) {
    dbl::S().rx = 0;
    test::context ctx;
    ctx->sup_state = 2;
    dbl::capture cap;
    dbl::capture_start(cap);
    EXPECT_EQ(runview_cli_show_proc_log_vdc_all(ctx.get()), 1);
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(dbl::S().exchanges.empty());
    EXPECT_TRUE(dbl::S().sends.empty());
}

struct length_case {
    const char *name;
    size_t len;
    bool row;
};

class LengthTest : public LogTest, public ::testing::WithParamInterface<length_case> {};

// The listing reads the 80-byte head only; a shorter reply ends the list unread.
TEST_P(LengthTest, ShortRepliesEndTheList) {
    // A good record is queued behind the resized one. If the first is accepted there are two rows
    // and three requests. If it is too short, the walk stops after one request and the second
    // record stays unread.
    auto bytes = test::log_record({.pid = 5});
    bytes.resize(GetParam().len);
    dbl::S().replies.push_back({0, bytes});
    script({.pid = 6});
    test::context ctx(10);
    EXPECT_EQ(runview_cli_show_proc_log(ctx.get()), 0);
    EXPECT_EQ(dbl::S().sends.at(0).rows.size(), GetParam().row ? 2u : 0u);
    EXPECT_EQ(dbl::S().exchanges.size(), GetParam().row ? 3u : 1u);
}

// 79 and 80 sit on either side of the limit, and 81 shows that extra bytes do no harm.
INSTANTIATE_TEST_SUITE_P(Lengths, LengthTest,
                         ::testing::Values(length_case{"empty", 0, false}, length_case{"b79", 79, false},
                                           length_case{"b80", 80, true}, length_case{"b81_unterminated", 81, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LogTest, FailedExchangeEndsTheListAndStillSends) {
    script({.pid = 1});
    // The failed reply carries a valid record on purpose: the status decides, so pid 2 must not
    // appear as a row.
    dbl::S().replies.push_back({.status = 9, .bytes = test::log_record({.pid = 2})});
    script({.pid = 3});
    test::context ctx(10);
    EXPECT_EQ(runview_cli_show_proc_log(ctx.get()), 0);
    EXPECT_EQ(dbl::S().exchanges.size(), 2u);
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    EXPECT_EQ(dbl::S().sends[0].rows.size(), 1u);
}

// The record has 80 bytes: three words of 4 bytes, then 68 that must stay as they were. The
// negative pid shows that the sign survives the conversion.
TEST(LogRecord, NtohConvertsTheThreeWordsOnly) {
    auto bytes = test::log_record({.pid = -2, .log_time = 0x11223344, .normal_exit = 7, .entry = "ab_c"});
    proc_log_rec rec;
    // Copied rather than cast, since a byte vector holds no proc_log_rec object to point at.
    std::memcpy(&rec, bytes.data(), sizeof rec);
    rv::proc_log_rec_ntoh(&rec);
    EXPECT_EQ(rec.pid, -2);
    EXPECT_EQ(rec.log_time, 0x11223344);
    EXPECT_EQ(rec.word8, 0x01020304u);
    EXPECT_EQ(rec.normal_exit, 7);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t *>(&rec) + 12, bytes.data() + 12, 68), 0);
}

} // namespace
