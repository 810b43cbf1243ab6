#include "context_builder.h"
#include "platform_double.h"
#include "process/proc_log_bytes.h"
#include "process/proc_log_rec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

namespace {

class ContentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dbl::reset();
        // TZ belongs to the whole process, and tzset() makes the C library take up the change.
        // TearDown takes it out again for the tests that follow.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
    static void script(const test::log_fields &f) { dbl::S().replies.push_back({0, test::log_record(f)}); }
    // Checks along the way that a row has a single field with the given tag, and returns the texts
    // in order. It uses EXPECT because the ASSERT macros need a function that returns void.
    static std::vector<std::string> field_texts(const dbl::sent &s, uint32_t tag) {
        std::vector<std::string> texts;
        for (const auto &row : s.rows) {
            EXPECT_EQ(row.fields.size(), 1u);
            EXPECT_EQ(row.fields[0].tag, tag);
            texts.push_back(row.fields[0].text);
        }
        return texts;
    }
    test::temp_dir dir;
};

struct file_case {
    const char *name;
    std::string content;
    std::vector<std::string> pieces;
};

class FileTest : public ContentTest, public ::testing::WithParamInterface<file_case> {};

// The file arrives unchanged, piece by piece, and the closing "\n" follows it.
TEST_P(FileTest, PiecesAndClosingNewline) {
    const file_case &c = GetParam();
    // Built once outside the loop: rec points into this buffer, so it must outlive both calls.
    std::vector<uint8_t> bytes = test::log_record({.path = dir.file("log", c.content)});
    for (bool detail : {true, false}) {
        SCOPED_TRACE(detail);
        dbl::reset();
        auto *rec = reinterpret_cast<proc_log_rec *>(bytes.data());
        if (detail) disp_process_log_content_detail(dbl::S().rx, rec);
        else disp_process_log_content_pid(dbl::S().rx, rec);
        // The display functions leave their output pending; sending turns it into an entry of
        // sends.
        cmd_prt_send(dbl::S().rx);
        ASSERT_EQ(dbl::S().sends.size(), 1u);
        EXPECT_EQ(dbl::S().sends[0].text, c.content + "\n");
        EXPECT_EQ(field_texts(dbl::S().sends[0], detail ? 0x30FF0023u : 0x30FF0024u), c.pieces);
    }
}

// A piece ends at a newline or after 254 characters, as with fgets on a 255-byte buffer. So 254
// characters and a newline give a second piece with just the newline, and 300 give 254, then 46
// with the newline. An empty file has no pieces but still gets the closing newline.
INSTANTIATE_TEST_SUITE_P(
    Files, FileTest,
    ::testing::Values(file_case{"empty", "", {}},
                      file_case{"lines", "exit status 1\nsignal 9\n", {"exit status 1\n", "signal 9\n"}},
                      file_case{"no_final_newline", "a\nlast", {"a\n", "last"}},
                      file_case{"line_254", std::string(254, 'x') + "\n", {std::string(254, 'x'), "\n"}},
                      file_case{"line_300", std::string(300, 'y') + "\n",
                                {std::string(254, 'y'), std::string(46, 'y') + "\n"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Not even the closing newline is written when the file cannot be opened.
TEST_F(ContentTest, MissingFileIsReportedAndNothingWritten) {
    std::string path = (dir.path / "gone").string();
    std::vector<uint8_t> bytes = test::log_record({.path = path});
    dbl::capture cap;
    dbl::capture_start(cap);
    disp_process_log_content_pid(dbl::S().rx, reinterpret_cast<proc_log_rec *>(bytes.data()));
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_EQ(out, "Error: Can not open file " + path + "\n");
    EXPECT_EQ(dbl::S().pending_text, "");
}

// A record may name anything: what is not a regular file is not read, so a FIFO cannot block
// the command and a device cannot feed it forever.
TEST_F(ContentTest, OnlyRegularFilesAreRead) {
    std::string fifo = (dir.path / "fifo").string();
    // The FIFO has no writer, so a plain blocking open for reading would hang the test rather than
    // fail it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, std::string("/dev/zero"), dir.path.string()}) {
        SCOPED_TRACE(path);
        dbl::reset();
        std::vector<uint8_t> bytes = test::log_record({.path = path});
        dbl::capture cap;
        dbl::capture_start(cap);
        disp_process_log_content_detail(dbl::S().rx, reinterpret_cast<proc_log_rec *>(bytes.data()));
        auto [out, err] = dbl::capture_stop(cap);
        EXPECT_EQ(out, "Error: Can not open file " + path + "\n");
        EXPECT_EQ(dbl::S().pending_text, "");
    }
}

// A regular file is shown to its end, however large: how long its log files may grow is the
// system manager's business.
TEST_F(ContentTest, ALargeFileIsShownWhole) {
    std::string line(99, 'z');
    std::string content;
    for (int i = 0; i < 50000; ++i) content += line + "\n"; // 5,000,000 bytes
    std::vector<uint8_t> bytes = test::log_record({.path = dir.file("large", content)});
    disp_process_log_content_pid(dbl::S().rx, reinterpret_cast<proc_log_rec *>(bytes.data()));
    EXPECT_EQ(dbl::S().pending_text, content + "\n");
}

TEST_F(ContentTest, PidContentsPageThroughEveryEntry) {
    dbl::S().current_vdc = 2;
    test::context ctx;
    ctx.add(PARAM_PID, 321);
    ctx->sup_state = 2; // no core-files note here
    // No end of the list is scripted: once the two replies are used up, the third request ends it.
    script({.pid = 321, .entry = "1_a", .path = dir.file("a", "first\n")});
    script({.pid = 321, .entry = "2_b", .path = dir.file("b", "second")});
    dbl::capture cap;
    dbl::capture_start(cap);
    EXPECT_EQ(runview_cli_show_proc_log_pid(ctx.get()), 0);
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_EQ(out, "");
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    // The blank line comes from the first file's own newline and the closing one; the second file
    // has no newline of its own.
    EXPECT_EQ(dbl::S().sends[0].text, "first\n\nsecond\n"); // no heading
    EXPECT_EQ(field_texts(dbl::S().sends[0], 0x30FF0024), (std::vector<std::string>{"first\n", "second"}));
    const auto &x = dbl::S().exchanges;
    ASSERT_EQ(x.size(), 3u);
    for (const auto &e : x) {
        EXPECT_EQ(e.req_kind, REQ_GETNEXT);
        EXPECT_FALSE(e.remote);
        EXPECT_EQ(test::get_be32(e.req, 0), 0u);
        EXPECT_EQ(test::get_be32(e.req, 8), 7u);
        EXPECT_EQ(test::get_be32(e.req, 12), 2u);
        // The pid stays fixed as the filter, while the entry name is the cursor, taken from the
        // record before.
        EXPECT_EQ(test::get_be32(e.req, 4), 321u);
    }
    EXPECT_EQ(test::request_name(x[0].req), "");
    EXPECT_EQ(test::request_name(x[1].req), "1_a");
    EXPECT_EQ(test::request_name(x[2].req), "2_b");
}

// Here the pid is part of the cursor: it starts at 0 and then follows the last record. A missing
// file is reported on the console and costs only its own contents, not the rest of the listing.
TEST_F(ContentTest, DetailsGoOnAfterAMissingFile) {
    test::context ctx;
    ctx.vdc(4);
    std::string gone = (dir.path / "gone").string();
    script({.pid = 10, .entry = "1_a", .path = gone});
    script({.pid = 20, .entry = "1_b", .path = dir.file("b", "tail\n")});
    dbl::capture cap;
    dbl::capture_start(cap);
    EXPECT_EQ(runview_cli_show_proc_log_details(ctx.get()), 0);
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_EQ(out, "Error: Can not open file " + gone + "\n");
    ASSERT_EQ(dbl::S().sends.size(), 1u);
    EXPECT_EQ(dbl::S().sends[0].text, "tail\n\n");
    EXPECT_EQ(field_texts(dbl::S().sends[0], 0x30FF0023), (std::vector<std::string>{"tail\n"}));
    const auto &x = dbl::S().exchanges;
    ASSERT_EQ(x.size(), 3u);
    EXPECT_EQ(test::get_be32(x[0].req, 4), 0u);
    EXPECT_EQ(test::get_be32(x[0].req, 8), 6u);
    EXPECT_EQ(test::get_be32(x[0].req, 12), 4u);
    EXPECT_EQ(test::get_be32(x[1].req, 4), 10u);
    EXPECT_EQ(test::get_be32(x[2].req, 4), 20u);
}

// A path that does not end within its reply is not opened, even when its bytes so far name a
// file; the listing still moves on to the next entry.
TEST_F(ContentTest, UnterminatedPathIsSkipped) {
    std::string real = dir.file("log", "must not show\n");
    std::vector<uint8_t> cut = test::log_record({.pid = 10, .entry = "1_a", .path = real});
    // The remaining bytes spell the full path of an existing file, so opening it by mistake would
    // show its text.
    cut.pop_back(); // drop the NUL
    std::vector<uint8_t> head_only = test::log_record({.pid = 11, .entry = "1_b"});
    // Exactly the 80-byte head, which still holds the pid and entry name that the next request
    // needs.
    head_only.resize(80);
    dbl::S().replies.push_back({0, cut});
    dbl::S().replies.push_back({0, head_only});
    script({.pid = 12, .entry = "1_c", .path = dir.file("c", "shown\n")});
    test::context ctx;
    dbl::capture cap;
    dbl::capture_start(cap);
    EXPECT_EQ(runview_cli_show_proc_log_details(ctx.get()), 0);
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_EQ(out, "");
    EXPECT_EQ(dbl::S().sends.at(0).text, "shown\n\n");
    const auto &x = dbl::S().exchanges;
    ASSERT_EQ(x.size(), 4u);
    EXPECT_EQ(test::get_be32(x[1].req, 4), 10u);
    EXPECT_EQ(test::get_be32(x[2].req, 4), 11u);
    EXPECT_EQ(test::request_name(x[1].req), "1_a");
    EXPECT_EQ(test::request_name(x[2].req), "1_b");
}

// With 79 bytes the head itself is incomplete, so the walk stops there and the second record is
// never asked for. The command still sends its empty output and returns 0.
TEST_F(ContentTest, ShortReplyEndsTheContents) {
    std::vector<uint8_t> shortrec = test::log_record({.pid = 10});
    shortrec.resize(79);
    dbl::S().replies.push_back({0, shortrec});
    script({.pid = 11, .path = dir.file("a", "x\n")});
    test::context ctx;
    EXPECT_EQ(runview_cli_show_proc_log_details(ctx.get()), 0);
    EXPECT_EQ(dbl::S().exchanges.size(), 1u);
    EXPECT_EQ(dbl::S().sends.at(0).text, "");
}

// A missing pid and an explicit 0 are treated alike.
TEST_F(ContentTest, WrongPid) {
    for (bool given_zero : {false, true}) {
        dbl::reset();
        test::context ctx;
        if (given_zero) ctx.add(PARAM_PID, 0);
        dbl::capture cap;
        dbl::capture_start(cap);
        EXPECT_EQ(runview_cli_show_proc_log_pid(ctx.get()), 1);
        auto [out, err] = dbl::capture_stop(cap);
        EXPECT_EQ(out, "Wrong pid: 0\n");
        EXPECT_TRUE(dbl::S().exchanges.empty());
        EXPECT_TRUE(dbl::S().sends.empty());
    }
}

TEST_F(ContentTest, NoOutputHandle) {
    // With a handle of 0 both commands return 1 without a message or a request. The pid is valid,
    // so it cannot be the cause.
    dbl::S().rx = 0;
    test::context ctx;
    ctx.add(PARAM_PID, 5);
    dbl::capture cap;
    dbl::capture_start(cap);
    EXPECT_EQ(runview_cli_show_proc_log_pid(ctx.get()), 1);
    EXPECT_EQ(runview_cli_show_proc_log_details(ctx.get()), 1);
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(dbl::S().exchanges.empty());
}

TEST_F(ContentTest, FailedSendIsReported) {
    test::context ctx;
    ctx.add(PARAM_PID, 5);
    // Used up in order, one per command. A failed send prints a message but leaves the result at
    // 0.
    dbl::S().send_results = {3, 4};
    dbl::capture cap;
    dbl::capture_start(cap);
    EXPECT_EQ(runview_cli_show_proc_log_pid(ctx.get()), 0);
    EXPECT_EQ(runview_cli_show_proc_log_details(ctx.get()), 0);
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_EQ(out, "runview_cli_show_proc_log_pid: cmd_prt_send() returned 3 on line 1893\n"
                   "runview_cli_show_proc_log_details: cmd_prt_send() returned 4 on line 1932\n");
}

} // namespace
