// The shell's signals noted on a pipe.
#include "run/shell_signals.h"

#include "run/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace rvsh {
namespace {

int g_signal_pipe[2] = {-1, -1};
const int SHELL_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD};

void on_signal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
    errno = saved;
}

// Empties the pipe; the last signal but SIGCHLD in last.
void drain_pipe(int &last) {
    unsigned char buf[64];
    ssize_t n;
    while ((n = ::read(g_signal_pipe[0], buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != SIGCHLD) last = buf[i];
        }
    }
}

} // namespace

void runner_init() {
    if (g_signal_pipe[0] >= 0) return;
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("rvsh: pipe");
        return;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a blocked read at the prompt returns on ctrl-c
    for (int sig : SHELL_SIGNALS) ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int runner_take_signal() {
    int last = 0;
    if (g_signal_pipe[0] >= 0) drain_pipe(last);
    return last;
}

bool runner_take_interrupt(run_result &res) {
    int sig = runner_take_signal();
    if (sig == 0) return false;
    res.interrupted = true;
    if (sig == SIGTERM || sig == SIGHUP) res.shell_signal = sig;
    res.status = 128 + sig;
    return true;
}

int runner_signal_fd() { return g_signal_pipe[0]; }

void shell_signals_leave() {
    for (int sig : SHELL_SIGNALS) ::signal(sig, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
}

} // namespace rvsh
