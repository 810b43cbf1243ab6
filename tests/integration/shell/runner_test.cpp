// The shell's wait for a command, in a child of the test: a failing poll ends the command, reaps
// it and reports a failure (it once left the child running and reported success); a ctrl-c that
// came while the line was parsed ends it before it starts (it was once thrown away).
#include "process.h"

#include "run/library.h"
#include "grammar/parse.h"
#include "run/runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int failing_poll(pollfd *, nfds_t, int) {
    errno = EINVAL;
    return -1;
}

// Runs a command that never ends by itself with the failing poll, in a child of the test (the
// shell's signal handling stays out of the test's own process). Its exit code: 0 when the
// command ended with status 1 and nothing was left unreaped.
int run_with_failing_poll() {
    std::string err;
    if (!rvsh::library_open(shtest::stand_in_library(), err)) return 10;
    std::vector<rvsh::token> tokens;
    rvsh::pipeline line;
    if (!rvsh::tokenize("show system resources interval 1", tokens, err) || !rvsh::parse_pipeline(tokens, line, err))
        return 11;
    rvsh::shell_settings settings;
    settings.socket_path = "/nonexistent/agent.sock";
    rvsh::runner_set_poll(failing_poll);
    rvsh::run_result r = rvsh::run_command(line, settings);
    if (r.status != 1) return 12;
    errno = 0;
    if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) return 13; // a child left behind
    return 0;
}

// A ctrl-c after the line was read: the command does not run. 0 when it did not.
int run_after_ctrl_c() {
    std::string err;
    if (!rvsh::library_open(shtest::stand_in_library(), err)) return 10;
    std::vector<rvsh::token> tokens;
    rvsh::pipeline line;
    if (!rvsh::tokenize("show processes", tokens, err) || !rvsh::parse_pipeline(tokens, line, err)) return 11;
    rvsh::shell_settings settings;
    settings.socket_path = "/nonexistent/agent.sock";
    rvsh::runner_init();
    ::raise(SIGINT); // the shell's handler notes it, as during a long parse
    rvsh::run_result r = rvsh::run_command(line, settings);
    if (!r.interrupted || r.status != 130) return 12;
    errno = 0;
    if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) return 13; // a command was started
    return 0;
}

int in_child(int (*fn)()) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn());
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(Runner, ACtrlCWhileTheLineWasParsedEndsItBeforeItStarts) { EXPECT_EQ(in_child(run_after_ctrl_c), 0); }

TEST(Runner, AFailingPollEndsAndReapsTheCommandAndFails) { EXPECT_EQ(in_child(run_with_failing_poll), 0); }

} // namespace
