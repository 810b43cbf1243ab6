// The interactive shell driven through tmux: tab completion, '?' help, history, ctrl-c during a
// repeating report and during a command blocked in system(), a crash, ctrl-c at the prompt.
#include "process.h"

#include <gtest/gtest.h>

namespace {

// Drives a real rvsh in a tmux pane and checks what the pane shows. The fixture gives each test
// its own shell and history path and waits for the first prompt before any key is sent. Tests then
// alternate keys with polling checks, because send-keys does not wait for the shell to react. The
// two checks differ in reach: shows also searches the scroll-back, so text that has scrolled away
// still counts, while prompt_is looks at the last non-empty line alone.
std::string shell_command(const std::string &library, const std::string &hist_file, const std::string &extra = "") {
    // Leak reports at the end of a tmux pane would be lost anyway; faults are tested elsewhere.
    return "env RVSH_HISTFILE=" + hist_file + " ASAN_OPTIONS=handle_segv=0:detect_leaks=0 " + shtest::rvsh_path() +
           " --library " + library + " " + extra;
}

class Interactive : public testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
        session = std::make_unique<shtest::tmux_session>(shell_command(shtest::stand_in_library(), dir.path + "/history"));
        // The constructor clears socket when tmux cannot start, and every later tmux call needs
        // that name, so the test stops here.
        ASSERT_FALSE(session->socket.empty());
        ASSERT_TRUE(session->shows("rvsh#")) << session->screen();
    }
    // The last non-empty line of the screen.
    std::string last_line() {
        // The capture includes the blank rows below the prompt, so these are dropped from the end
        // first. A screen with nothing on it gives an empty string.
        std::vector<std::string> l = shtest::lines(session->screen());
        while (!l.empty() && l.back().find_first_not_of(' ') == std::string::npos) l.pop_back();
        return l.empty() ? std::string() : l.back();
    }
    // Give the text without a trailing blank, since tmux drops blanks at a row's end: after typing
    // "show processes " the row compares equal to "rvsh# show processes".
    bool prompt_is(const std::string &text) {
        return shtest::eventually([&] { return last_line() == text; }, std::chrono::seconds(30));
    }
    // Declared before session and so destroyed after it: the tmux server is killed while the
    // directory object still exists.
    shtest::temp_dir dir;
    std::unique_ptr<shtest::tmux_session> session;
};

TEST_F(Interactive, TabCompletesKeywords) {
    session->keys("sh", true);
    session->keys("Tab");
    ASSERT_TRUE(prompt_is("rvsh# show")) << session->screen();
    // No blank is typed before this word because the completion of "show" already added one; the
    // same holds for "c", "mod" and "7" below.
    session->keys("pro", true);
    session->keys("Tab");
    session->keys("c", true);
    session->keys("Tab");
    session->keys("mod", true);
    session->keys("Tab");
    ASSERT_TRUE(prompt_is("rvsh# show processes cpu module")) << session->screen();
    session->keys("7", true);
    session->keys("Enter");
    EXPECT_TRUE(session->shows("ctx handler=runview_cli_show_proc_cpu_module cmd_id=4")) << session->screen();
    EXPECT_TRUE(session->shows("params=301924369:7")) << session->screen();
}

TEST_F(Interactive, TabOnSeveralChoicesListsThem) {
    session->keys("show processes log vd", true);
    session->keys("Tab");
    // The first Tab can only extend "vd" to "vdc", where the choices part; the second Tab lists
    // them and leaves the typed text as it was.
    ASSERT_TRUE(prompt_is("rvsh# show processes log vdc")) << session->screen();
    session->keys("Tab");
    EXPECT_TRUE(session->shows("vdc-all   Exit log of every VDC")) << session->screen();
    EXPECT_TRUE(prompt_is("rvsh# show processes log vdc")) << session->screen();
}

TEST_F(Interactive, QuestionMarkShowsHelpAndKeepsTheLine) {
    session->keys("show processes ", true);
    session->keys("?", true);
    ASSERT_TRUE(session->shows("Memory of each process")) << session->screen();
    EXPECT_TRUE(session->shows("Run the command"));
    ASSERT_TRUE(prompt_is("rvsh# show processes")) << session->screen();
    // In the middle of a word: the words it may begin.
    session->keys("m", true);
    session->keys("?", true);
    EXPECT_TRUE(prompt_is("rvsh# show processes m")) << session->screen();
    // Tab completes "m" to "memory", so the next '?' asks what may follow that word instead of
    // which words begin with "m".
    session->keys("Tab");
    session->keys("?", true);
    EXPECT_TRUE(session->shows("physical  ")) << session->screen();
    EXPECT_TRUE(prompt_is("rvsh# show processes memory")) << session->screen();
}

TEST_F(Interactive, CtrlCEndsARepeatingReportAndTheShellGoesOn) {
    session->keys("show system resources interval 1", true);
    session->keys("Enter");
    // Two headings show that the report is really repeating before ctrl-c is sent.
    ASSERT_TRUE(shtest::eventually([&] { return shtest::count_of(session->screen(), "Load average") >= 2; }))
        << session->screen();
    session->keys("C-c");
    ASSERT_TRUE(prompt_is("rvsh#")) << session->screen();
    // Counted only once the prompt is back, since a pass may still be printed while ctrl-c takes
    // effect. Any pass after that would raise the count compared at the end.
    size_t passes = shtest::count_of(session->screen(), "Load average");
    session->keys("show processes", true);
    session->keys("Enter");
    EXPECT_TRUE(session->shows(" 4242      S     3  bash")) << session->screen();
    EXPECT_TRUE(prompt_is("rvsh#")) << session->screen();
    EXPECT_EQ(shtest::count_of(session->screen(), "Load average"), passes) << "the report went on after ctrl-c";
}

TEST_F(Interactive, CtrlCEndsACommandBlockedInSystem) {
    session->keys("show system internal processes cpu interval 5", true);
    session->keys("Enter");
    // This text comes from the command that system() runs, so the handler is blocked inside
    // system() by now, where its caller ignores SIGINT.
    ASSERT_TRUE(session->shows("snapshot")) << session->screen();
    session->keys("C-c");
    ASSERT_TRUE(prompt_is("rvsh#")) << session->screen();
    session->keys("clear processes log vdc-all", true);
    session->keys("Enter");
    EXPECT_TRUE(session->shows("handler=runview_cli_clear_proc_log_vdc_all")) << session->screen();
}

TEST_F(Interactive, CrashIsReportedAndTheShellGoesOn) {
    session->keys("show processes log details", true);
    session->keys("Enter");
    // shell_command sets handle_segv=0 so that a sanitizer build leaves SIGSEGV alone; otherwise
    // the process would not end by signal 11.
    ASSERT_TRUE(session->shows("ended by signal 11 (Segmentation fault)")) << session->screen();
    ASSERT_TRUE(prompt_is("rvsh#")) << session->screen();
    session->keys("show processes", true);
    session->keys("Enter");
    EXPECT_TRUE(session->shows("State: R(runnable)")) << session->screen();
}

TEST_F(Interactive, BadLineGetsItsMessageAndHistoryRecallsLines) {
    session->keys("show processes vdc 70000", true);
    session->keys("Enter");
    ASSERT_TRUE(session->shows("% 70000 is out of range for \"vdc\" (allowed: a VDC id from 1 to 65535)"))
        << session->screen();
    session->keys("clear processes log pid 5", true);
    session->keys("Enter");
    ASSERT_TRUE(session->shows("handler=runview_cli_clear_proc_log_pid")) << session->screen();
    ASSERT_TRUE(prompt_is("rvsh#"));
    // Up goes from the newest line to older ones. The second press must bring back the refused
    // line, so a line enters the history even when it fails its checks.
    session->keys("Up");
    EXPECT_TRUE(prompt_is("rvsh# clear processes log pid 5")) << session->screen();
    session->keys("Up");
    EXPECT_TRUE(prompt_is("rvsh# show processes vdc 70000")) << session->screen();
}

TEST_F(Interactive, CtrlCAtThePromptGivesAFreshLineAndExitLeaves) {
    session->keys("show proc", true);
    session->keys("C-c");
    ASSERT_TRUE(prompt_is("rvsh#")) << session->screen();
    // Had ctrl-c left "show proc" in the edit buffer, this would become "show procshow processes"
    // and the report would not appear.
    session->keys("show processes", true);
    session->keys("Enter");
    ASSERT_TRUE(session->shows("State: R(runnable)")) << session->screen();
    session->keys("exit", true);
    session->keys("Enter");
    // The session runs nothing but the shell, so it disappears when the shell exits. The history
    // is read after that, so the check does not depend on when the file is written.
    EXPECT_TRUE(shtest::eventually([&] { return !session->alive(); })) << session->screen();
    // libedit's history file writes blanks as \040.
    EXPECT_NE(shtest::read_file(dir.path + "/history").find("show\\040processes"), std::string::npos)
        << shtest::read_file(dir.path + "/history");
}

} // namespace
