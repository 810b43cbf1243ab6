/*
 * Runs runview_cli_show_proc against a platform double and checks everything it sends, asks for
 * and prints. A test queues replies, builds a context, calls run, then reads the sends and
 * exchanges the double recorded and the console text left in out. Replies are used up in order:
 * one per running process, a null reply that ends that list, then a single block with the
 * not-running records back to back. The double's state is shared by all tests, so the fixture
 * resets it before each one.
 */
#include "context_builder.h"
#include "platform_double.h"
#include "record_bytes.h"

#include <runview.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A not-running record: the service's list is used without the byte-order fix-up, so its counts
// are put in host order here.
std::vector<uint8_t> not_running_record(char state, uint32_t start_cnt, uint32_t type, const std::string &name) {
    // proc_record writes its numbers big-endian, so start_cnt at byte 108 and type at byte 112 are
    // overwritten afterwards. The other numbers stay zero, which reads the same in either order.
    auto b = test::proc_record({.state = state, .name = name});
    std::memcpy(b.data() + 108, &start_cnt, 4);
    std::memcpy(b.data() + 112, &type, 4);
    return b;
}

// Takes a by value so the caller's record stays usable, as in concat(kRecord, kRecord). Nothing
// separates the records: two of 188 bytes give a block of 376, and the handler has to divide it by
// size.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const char kHeader[] = "\nPID    State  PC        Start_cnt    TTY   Type  Process\n"
                       "-----  -----  --------  -----------  ----  ----  -------------\n";
const char kLegend[] = "\nState: R(runnable), S(sleeping), Z(defunct)\n\n"
                       "Type:  U(unknown), O(non sysmgr)\n"
                       "       VL(vdc-local), VG(vdc-global), VU(vdc-unaware)\n"
                       "       NR(not running), ER(terminated etc)\n";

// Base of every suite here. A test may look at out only after run, which replaces whatever an
// earlier run left there.
class ProcTableTest : public ::testing::Test {
  protected:
    void SetUp() override { dbl::reset(); }

    // Runs the handler; returns its result and fills out with the console text.
    int run(test::context &ctx) {
        // The capture surrounds the handler call alone, so out holds only what went straight to
        // the console. The table itself goes through the double's sends and must not show up here.
        dbl::capture cap;
        dbl::capture_start(cap);
        int rc = runview_cli_show_proc(ctx.get());
        out = dbl::capture_stop(cap).first;
        return rc;
    }

    // The end of the running list, as the service says it.
    void end_of_list() { dbl::S().replies.push_back({.null_reply = true}); }

    std::string out;
};

TEST_F(ProcTableTest, WritesRunningAndNotRunningRowsExactly) {
    dbl::S().replies.push_back({0, test::proc_record({.cursor_key = 7, .pid = 0, .state = 'R', .tty = "pts/0",
                                                      .pc = 0x1a2b, .name = "init", .start_cnt = 3, .type = 5})});
    // The tty has seven characters and fills its field at bytes 21 to 27 with no terminator. The
    // row must show exactly "ttyS0xx" and not run on into the pc bytes that start at 28.
    dbl::S().replies.push_back({0, test::proc_record({.cursor_key = 8, .pid = 321, .state = 'S',
                                                      .tty = "ttyS0xx", .pc = 0xdeadbeef, .name = "sshd",
                                                      .start_cnt = 1, .type = 3})});
    end_of_list();
    // State N is shown as NR and Z as ER, with dashes for pid, pc and tty, which this list does
    // not supply.
    dbl::S().replies.push_back({0, concat(not_running_record('N', 2, 4, "ntpd"), not_running_record('Z', 0, 0, "old"))});
    test::context ctx(8);
    ctx.vdc(1);

    EXPECT_EQ(run(ctx), 0);
    EXPECT_EQ(out, "");
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    EXPECT_EQ(dbl::S().sends[0].text,
              std::string(kHeader) +
                  "    0      R      1a2b            3  pts/0     X  init\n"
                  "  321      S  deadbeef            1  ttyS0xx    VL  sshd\n"
                  "    -     NR         -            2     -    VG  ntpd\n"
                  "    -     ER         -            0     -     U  old\n" +
                  kLegend);

    // Two running records, the end of that list and the not-running list make four exchanges. A
    // running request fetches one record at a time.
    const auto &x = dbl::S().exchanges;
    ASSERT_EQ(x.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(x[i].opcode, 3621u);
        EXPECT_EQ(x[i].req_kind, REQ_GETNEXT);
        EXPECT_FALSE(x[i].remote);
        EXPECT_EQ(test::get_be32(x[i].req, 8), 0u); // info_type
        EXPECT_EQ(test::get_be32(x[i].req, 12), 1u); // vdc
    }
    // The walk starts from cursor 0. The third request must take its position from the second
    // record, key 8 and pid 321, or the walk would repeat or skip processes.
    EXPECT_EQ(test::get_be32(x[0].req, 0), 0u);
    EXPECT_EQ(test::get_be32(x[2].req, 0), 8u);   // cursor_key of the last record
    EXPECT_EQ(test::get_be32(x[2].req, 4), 321u); // and its pid
    // A single REQ_GET brings both not-running records in one reply, so no cursor walk follows it.
    EXPECT_EQ(x[3].req_kind, REQ_GET);
    EXPECT_FALSE(x[3].remote);
    EXPECT_EQ(test::get_be32(x[3].req, 0), 1u);
    EXPECT_EQ(test::get_be32(x[3].req, 4), 0u);
    EXPECT_EQ(test::get_be32(x[3].req, 8), 1u);
}

struct tag_case {
    const char *name;
    uint32_t cmd_id;
    uint32_t first; // field number of PID; the other six follow it
};

class ProcTableTags : public ProcTableTest, public ::testing::WithParamInterface<tag_case> {};

// One row comes from each list, so a tag set applied to only one of them is noticed.
TEST_P(ProcTableTags, BothListsCarryTheCommandsTagSet) {
    const tag_case &c = GetParam();
    dbl::S().replies.push_back({0, test::proc_record({.pid = 5, .start_cnt = 9})});
    end_of_list();
    dbl::S().replies.push_back({0, not_running_record('N', 4, 1, "gone")});
    test::context ctx(c.cmd_id);
    run(ctx);
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    const auto &rows = dbl::S().sends[0].rows;
    ASSERT_EQ(rows.size(), 2u);
    // The 9 arrives in network order and the 4 in host order. On a little-endian host, swapping
    // the second one as well would show 67108864.
    const char *start_cnt[] = {"9", "4"};
    for (size_t r = 0; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].fields.size(), 7u);
        for (uint32_t i = 0; i < 7; ++i) {
            SCOPED_TRACE(testing::Message() << "row " << r << " field " << i);
            // Start_cnt, the fourth field, is the only numeric one; even the PID is sent as a
            // string, since a not-running row puts a dash there.
            uint32_t kind = i == 3 ? FT_UINT : FT_STRING;
            EXPECT_EQ(rows[r].fields[i].tag, CMD_FIELD_TAG(kind, c.first + i));
            EXPECT_EQ(rows[r].fields[i].kind, kind);
        }
        EXPECT_EQ(rows[r].fields[3].text, start_cnt[r]);
    }
}

// Command 8 numbers its fields 1 to 7. Commands 9 and 0 share the set from 0x37, so PID is field
// 55 and the process name field 61.
INSTANTIATE_TEST_SUITE_P(ByCmdId, ProcTableTags,
                         ::testing::Values(tag_case{"cmd8", 8, 1}, tag_case{"cmd9", 9, 0x37},
                                           tag_case{"cmd0", 0, 0x37}),
                         [](const auto &info) { return std::string(info.param.name); });

// Codes above 4 have no abbreviation and fall back to X. 0xFFFFFFFF is included because it would
// be -1 if taken as signed and could slip below an upper bound check.
TEST_F(ProcTableTest, TypeCodesShowTheirAbbreviations) {
    const std::pair<uint32_t, const char *> types[] = {{0, "U"}, {1, "O"}, {2, "VU"}, {3, "VL"}, {4, "VG"},
                                                       {5, "X"}, {9, "X"}, {0xFFFFFFFF, "X"}};
    for (const auto &t : types) dbl::S().replies.push_back({0, test::proc_record({.type = t.first})});
    end_of_list();
    test::context ctx;
    run(ctx);
    const auto &rows = dbl::S().sends.at(0).rows;
    ASSERT_EQ(rows.size(), std::size(types));
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(types[i].first);
        EXPECT_EQ(rows[i].fields[5].text, types[i].second);
    }
}

// The row count covers both lists together, while console is what must be printed directly rather
// than sent with the table.
struct list_case {
    const char *name;
    dbl::reply running;     // first answer of the running list
    dbl::reply not_running; // answer of the not-running request
    size_t rows;
    const char *console;
};

class ProcTableLists : public ProcTableTest, public ::testing::WithParamInterface<list_case> {};

// Whatever the lists bring, the heading and legend are sent once and the result is 0.
TEST_P(ProcTableLists, RowsFollowTheRepliesAndTheTableIsStillSent) {
    const list_case &c = GetParam();
    dbl::S().replies.push_back(c.running);
    // Only a good first reply of at least 188 bytes makes the handler ask for another running
    // record. In the other cases the walk ends at once, and an extra null reply here would be
    // taken by the not-running request instead.
    if (c.running.status == 0 && !c.running.null_reply && c.running.bytes.size() >= 188) end_of_list();
    dbl::S().replies.push_back(c.not_running);
    test::context ctx;
    EXPECT_EQ(run(ctx), 0);
    EXPECT_EQ(out, c.console);
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    EXPECT_EQ(dbl::S().sends[0].rows.size(), c.rows);
    const std::string &text = dbl::S().sends[0].text;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(kHeader, 0), 0u);
    EXPECT_TRUE(text.ends_with(kLegend));
    EXPECT_EQ(dbl::S().exchanges.back().req_kind, REQ_GET); // the not-running list is always asked
}

const char kUnavailable[] = "Process information is not available at this time.\nPlease try again later.\n";
// Defined above the cases that copy it, since objects at namespace scope in one source file are
// initialised in order of definition.
const auto kRecord = not_running_record('N', 1, 2, "p");

// Only whole records count: 376 bytes give two rows, 200 give one with 12 left over, and 100 give
// none. A failure of one list leaves the rows of the other in place, and only a failing
// not-running request prints the message.
INSTANTIATE_TEST_SUITE_P(
    Replies, ProcTableLists,
    ::testing::Values(
        list_case{"two_not_running", {.null_reply = true}, {0, concat(kRecord, kRecord)}, 2, ""},
        list_case{"remainder_ignored", {.null_reply = true}, {0, concat(kRecord, std::vector<uint8_t>(12))}, 1, ""},
        list_case{"too_short_for_one", {.null_reply = true}, {0, std::vector<uint8_t>(100)}, 0, ""},
        list_case{"no_not_running_reply", {.null_reply = true}, {.null_reply = true}, 0, ""},
        list_case{"running_fails", {.status = 5}, {0, kRecord}, 1, ""},
        list_case{"running_reply_short", {0, std::vector<uint8_t>(100)}, {0, kRecord}, 1, ""},
        list_case{"not_running_fails", {0, test::proc_record({})}, {.status = 3}, 1, kUnavailable},
        // a failed exchange that still hands back a block: nothing is shown from it, and it is freed
        list_case{"not_running_fails_with_block", {.null_reply = true}, {3, concat(kRecord, kRecord)}, 0,
                  kUnavailable}),
    [](const auto &info) { return std::string(info.param.name); });

struct vdc_case {
    const char *name;
    uint32_t current;
    uint16_t target;
    int result;
    const char *console;
};

class ProcTableVdc : public ProcTableTest, public ::testing::WithParamInterface<vdc_case> {};

// The vdc is checked before any output is composed. The empty pending_text shows that no heading
// was left behind unsent, where a later send could pick it up.
TEST_P(ProcTableVdc, RefusedOrMissingVdcSendsNothing) {
    const vdc_case &c = GetParam();
    dbl::S().current_vdc = c.current;
    test::context ctx;
    ctx.vdc(c.target);
    EXPECT_EQ(run(ctx), c.result);
    EXPECT_EQ(out, c.console);
    EXPECT_TRUE(dbl::S().sends.empty());
    EXPECT_TRUE(dbl::S().exchanges.empty());
    EXPECT_EQ(dbl::S().pending_text, "");
}

// From vdc 2 another vdc is refused with result 1. From vdc 1 others may be asked for, and one
// that does not exist gives a message but result 0.
INSTANTIATE_TEST_SUITE_P(Target, ProcTableVdc,
                         ::testing::Values(vdc_case{"refused", 2, 3, 1, "Bad vdc-id: 3. Only current vdc supported\n"},
                                           vdc_case{"not_created", 1, 4, 0, "vdc-id 4 not created\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

// No replies are queued, so both lists are empty and the table is still sent. The loop covers the
// not-running request too, which also carries the vdc at byte 12.
TEST_F(ProcTableTest, OtherVdcFromVdcOneIsListed) {
    dbl::S().vdc_created[4] = 1;
    test::context ctx;
    ctx.vdc(4);
    EXPECT_EQ(run(ctx), 0);
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    for (const auto &x : dbl::S().exchanges) EXPECT_EQ(test::get_be32(x.req, 12), 4u);
}

// A failed send changes only the console text. The message is compared whole, including its
// number, so a change to either breaks this test.
TEST_F(ProcTableTest, FailedSendIsReportedAndTheResultStaysZero) {
    dbl::S().send_results.push_back(-5);
    test::context ctx;
    EXPECT_EQ(run(ctx), 0);
    EXPECT_EQ(out, "runview_cli_show_proc: cmd_prt_send() returned -5 on line 635\n");
}

} // namespace
