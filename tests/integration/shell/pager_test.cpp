// The terminal side of the interactive shell, driven through tmux (a 200x50 window): the pager
// at --More--, terminal length, | no-more, | watch redrawing in place, the filters' help and
// completion; and that output to a pipe never pages.
#include "process.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Checks paging, redrawing and help on a terminal of known size, and that piped output is never
// paged. Two views of the pane are used: visible returns just the window's 50 rows and tells what
// one page holds, while the session's screen adds the scroll-back and tells whether something was
// printed at all. Terminal starts a shell for each test, type submits a line, and last_is polls
// until the last non-empty row matches. The Pipe test needs no tmux and reads the output of the
// run directly.
std::string shell_command(const std::string &hist_file) {
    return "env RVSH_HISTFILE=" + hist_file + " ASAN_OPTIONS=detect_leaks=0 " + shtest::rvsh_path() + " --library " +
           shtest::stand_in_library();
}

// The window's rows as shown now (without the scroll-back).
std::vector<std::string> visible(const shtest::tmux_session &s) {
    std::string out;
    // Without -S the capture covers the window only. If popen fails, the text stays empty and the
    // result has no rows.
    FILE *p = ::popen(("tmux -L " + s.socket + " capture-pane -p 2>/dev/null").c_str(), "r");
    if (p != nullptr) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return shtest::lines(out);
}

std::string last_line(const shtest::tmux_session &s) {
    std::vector<std::string> l = visible(s);
    while (!l.empty() && l.back().find_first_not_of(' ') == std::string::npos) l.pop_back();
    return l.empty() ? std::string() : l.back();
}

// Compares whole rows, because a substring search for "row 9" would also match "row 97".
bool shows_row(const std::vector<std::string> &rows, const std::string &text) {
    for (const std::string &r : rows) {
        if (r == text) return true;
    }
    return false;
}

class Terminal : public testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
        session = std::make_unique<shtest::tmux_session>(shell_command(dir.path + "/history"));
        ASSERT_FALSE(session->socket.empty());
        ASSERT_TRUE(session->shows("rvsh#")) << session->screen();
    }
    // The text and Enter need separate calls: in literal mode tmux would type the word "Enter"
    // instead of pressing the key.
    void type(const std::string &line) {
        session->keys(line, true);
        session->keys("Enter");
    }
    bool last_is(const std::string &text) {
        return shtest::eventually([&] { return last_line(*session) == text; });
    }
    bool prompt_back() { return last_is("rvsh#"); }
    shtest::temp_dir dir;
    std::unique_ptr<shtest::tmux_session> session;
};

TEST_F(Terminal, PagerStopsAtTheScreensHeightSpaceReturnAndQ) {
    // The stand-in's 300 rows after its context line: a page is the screen less the prompt's line.
    type("show processes memory");
    // The prompt is written after its page, so once it is the last row the page is complete and
    // can be captured.
    ASSERT_TRUE(last_is("--More--")) << session->screen();
    std::vector<std::string> rows = visible(*session);
    ASSERT_EQ(rows.size(), 50u);
    // A page is 50 - 1 = 49 lines: the context line in rows[0] and rows 1 to 48 in the
    // same-numbered places, which leaves rows[49] for the prompt.
    EXPECT_EQ(rows[48], "row 48");
    EXPECT_EQ(rows[49], "--More--");
    EXPECT_FALSE(shows_row(rows, "row 49"));
    session->keys("Space");
    // Waits for the row and not for --More--, which is still on the screen from the first page.
    // Space shows 49 more lines, so the last one is row 48 + 49 = 97.
    ASSERT_TRUE(shtest::eventually([&] { return shows_row(visible(*session), "row 97"); })) << session->screen();
    EXPECT_TRUE(last_is("--More--"));
    EXPECT_FALSE(shows_row(visible(*session), "row 98"));
    session->keys("Enter");
    // Return moves on by a single line, from row 97 to row 98.
    ASSERT_TRUE(shtest::eventually([&] { return shows_row(visible(*session), "row 98"); })) << session->screen();
    EXPECT_FALSE(shows_row(visible(*session), "row 99"));
    EXPECT_TRUE(last_is("--More--"));
    session->keys("q", true);
    ASSERT_TRUE(prompt_back()) << session->screen();
    EXPECT_EQ(session->screen().find("row 300"), std::string::npos);
    // The scroll-back is searched too, so a prompt left behind by any of the earlier stops would
    // be counted.
    EXPECT_EQ(shtest::count_of(session->screen(), "--More--"), 0u) << "the prompt is erased";
    // The command ended: the next one runs.
    type("show processes | include bash");
    EXPECT_TRUE(session->shows(" 4242      S     3  bash")) << session->screen();
    EXPECT_TRUE(prompt_back());
}

TEST_F(Terminal, CtrlCAtMoreEndsTheCommand) {
    type("show processes memory");
    ASSERT_TRUE(last_is("--More--")) << session->screen();
    session->keys("C-c");
    ASSERT_TRUE(prompt_back()) << session->screen();
    // Row 300 is the last one, so its absence shows that the rest was dropped and not printed
    // after ctrl-c.
    EXPECT_EQ(session->screen().find("row 300"), std::string::npos);
}

TEST_F(Terminal, TerminalLengthSetsThePageAndZeroTurnsPagingOff) {
    type("terminal length 10");
    ASSERT_TRUE(prompt_back());
    type("show processes memory");
    ASSERT_TRUE(last_is("--More--")) << session->screen();
    // Length 10 leaves 9 lines for text: the context line and rows 1 to 8. Row 9 has to wait for a
    // key.
    EXPECT_TRUE(shows_row(visible(*session), "row 8"));
    EXPECT_FALSE(shows_row(visible(*session), "row 9"));
    session->keys("q", true);
    ASSERT_TRUE(prompt_back()) << session->screen();
    type("terminal length 0");
    ASSERT_TRUE(prompt_back());
    type("show processes memory");
    ASSERT_TRUE(session->shows("row 300")) << session->screen();
    EXPECT_TRUE(prompt_back()) << session->screen();
    // The capture reaches back over the first command as well, so this also needs the prompt
    // answered with q to have been erased.
    EXPECT_EQ(session->screen().find("--More--"), std::string::npos);
}

TEST_F(Terminal, NoMoreAndFiltersThatFitNeverStop) {
    type("show processes memory | no-more");
    ASSERT_TRUE(session->shows("row 300")) << session->screen();
    EXPECT_TRUE(prompt_back()) << session->screen();
    type("show processes memory | last 3");
    ASSERT_TRUE(session->shows("row 298\nrow 299\nrow 300")) << session->screen();
    EXPECT_TRUE(prompt_back());
    // Covers both commands, as their output together is far shorter than the 1000 lines of
    // scroll-back that screen asks for.
    EXPECT_EQ(session->screen().find("--More--"), std::string::npos);
}

TEST_F(Terminal, WatchRedrawsInPlaceUntilQ) {
    type("show processes | include bash | watch 1");
    ASSERT_TRUE(session->shows("pass 3")) << session->screen();
    // The screen holds one pass: its heading, then the filtered table.
    std::vector<std::string> rows;
    ASSERT_TRUE(shtest::eventually([&] {
        // Each poll overwrites rows, so the checks below use the very capture that held the table.
        // A fresh capture could fall between the clearing and the redraw.
        rows = visible(*session);
        return shows_row(rows, " 4242      S     3  bash");
    })) << session->screen();
    size_t headings = 0;
    // rfind with position 0 can match only at the start of the row, which makes it a prefix test.
    for (const std::string &r : rows) headings += r.rfind("Every 1s: show processes", 0) == 0 ? 1 : 0;
    // Three passes have run by now; one visible heading means that each pass replaced the one
    // before it.
    EXPECT_EQ(headings, 1u) << session->screen();
    EXPECT_EQ(rows[0].rfind("Every 1s: show processes   pass ", 0), 0u) << session->screen();
    EXPECT_TRUE(shows_row(rows, " 4242      S     3  bash")) << session->screen();
    session->keys("q", true);
    ASSERT_TRUE(prompt_back()) << session->screen();
    type("show processes | include sshd");
    EXPECT_TRUE(session->shows("  512      S     2  sshd")) << session->screen();
}

TEST_F(Terminal, WatchEndsOnCtrlCAndRepeatingReportsNoteEachPass) {
    type("show processes | watch 1");
    ASSERT_TRUE(session->shows("pass 2")) << session->screen();
    session->keys("C-c");
    ASSERT_TRUE(prompt_back()) << session->screen();
    // On the terminal, a pass's time comes before its text.
    type("show system resources interval 1");
    ASSERT_TRUE(session->shows("[pass 2 at ")) << session->screen();
    session->keys("C-c");
    ASSERT_TRUE(prompt_back()) << session->screen();
    std::string screen = session->screen();
    // Compares the first occurrence of each. A missing note gives npos, the largest value, and
    // fails the check too.
    EXPECT_LT(screen.find("[pass 1 at "), screen.find("Load average")) << screen;
}

TEST_F(Terminal, HelpAndCompletionAfterThePipe) {
    session->keys("show processes | ", true);
    session->keys("?", true);
    ASSERT_TRUE(session->shows("no-more   Do not stop at --More-- on the terminal")) << session->screen();
    EXPECT_TRUE(session->shows("watch     Run again every <seconds>")) << session->screen();
    EXPECT_TRUE(session->shows("section   Only the sections with a line that matches <regex>")) << session->screen();
    // Typed straight after the help: '?' left "show processes | " in the edit line, so this
    // completes the filter's name.
    session->keys("no", true);
    session->keys("Tab");
    ASSERT_TRUE(last_is("rvsh# show processes | no-more")) << session->screen();
    session->keys("| la", true); // the completion left a blank
    session->keys("Tab");
    EXPECT_TRUE(last_is("rvsh# show processes | no-more | last")) << session->screen();
}

TEST(Pipe, OutputToAPipeNeverPages) {
    shtest::result r = shtest::run({shtest::rvsh_path(), "--library", shtest::stand_in_library(), "-c",
                                    "show processes memory"});
    EXPECT_EQ(r.status, 0);
    // The context line and the 300 rows.
    EXPECT_EQ(shtest::lines(r.out).size(), 301u);
    EXPECT_EQ(r.out.find("--More--"), std::string::npos);
    // Commands read from a pipe do not page either.
    r = shtest::run({shtest::rvsh_path(), "--library", shtest::stand_in_library()}, {},
                    "show processes memory\nshow processes memory | count\n");
    EXPECT_EQ(r.out.find("--More--"), std::string::npos);
    EXPECT_NE(r.out.find("row 300\n"), std::string::npos);
    // The count includes the context line, hence 301. The newlines on both sides make it a line of
    // its own.
    EXPECT_NE(r.out.find("\n301\n"), std::string::npos) << r.out;
}

} // namespace
