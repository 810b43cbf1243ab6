// The command's process and the shell's wait for it.
#include "runner.h"

#include "agent_link.h"
#include "context.h"
#include "library.h"
#include "render.h"

#include <runview/host_output.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rvsh {
namespace {

int g_signal_pipe[2] = {-1, -1};
const int kShellSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD};

void on_signal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
    errno = saved;
}

// The handler's result as an exit status: codes that do not fit (a platform failure code) are
// a plain failure.
int exit_status_of(int result) { return result >= 0 && result <= 255 ? result : 1; }

// The command's process: its own process group (so that ending it ends whatever it started),
// the default signal actions, its link to the agent, its context, the handler.
[[noreturn]] void child_main(const pipeline &line, const shell_settings &settings, handler_fn handler, int relay_fd) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int sig : kShellSignals) ::signal(sig, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // Written to the terminal from outside its foreground group: never stop for it.
    ::signal(SIGTTOU, SIG_IGN);
    ::signal(SIGTTIN, SIG_IGN);
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);

    std::string err;
    switch (settings.mode) {
    case agent_mode::socket: use_socket(settings.socket_path); break;
    case agent_mode::embedded_relay: use_relay(relay_fd); break;
    case agent_mode::embedded_child:
        if (!use_agent_here(err)) {
            std::fprintf(stderr, "rvsh: cannot start the embedded agent: %s\n", err.c_str());
            std::fflush(nullptr);
            ::_exit(1);
        }
        break;
    }
    set_vdc(settings.vdc);

    context_settings cs;
    role_info role = agent_role();
    cs.on_sup = role.on_sup;
    cs.sup_state = role.sup_state;
    cs.svc_lookup_arg = settings.vdc;
    if (settings.no_queue) {
        // The library binds a queue per exchange only for a caller that is not a supervisor;
        // on a supervisor it refuses to. --no-queue is there to take that path, so the context
        // says "not on a supervisor" (on_sup is read for nothing else).
        cs.on_sup = 0;
    } else {
        cs.q_handle = mts_bind(2, 0xFFFFFFFFu, 0, "RVSH");
        if (cs.q_handle == RV_NO_QUEUE)
            std::fprintf(stderr, "rvsh: no queue to the agent: %s\n", syserr2str(mts_errno_get(0)));
    }

    // With JSON on standard output, the handler's console text goes to standard error, so that
    // the output stays one parseable stream.
    int out_fd = 1;
    if (line.json()) {
        out_fd = ::dup(1);
        ::dup2(2, 1);
    }
    renderer r;
    if (!renderer_open(r, line.filters, out_fd, err)) {
        std::fprintf(stderr, "rvsh: %s\n", err.c_str());
        ::_exit(2);
    }
    cs.rx = rvp::output_open(line.cmd.cmd_id);
    rvp::output_set_sink(renderer_sink, &r);

    command_context ctx;
    build_context(line.cmd, cs, ctx);
    int result = handler(&ctx.info);

    std::fflush(stdout);
    std::string tail = render_end(r);
    if (!tail.empty() && ::write(out_fd, tail.data(), tail.size()) < 0) result = result == 0 ? 1 : result;
    rvp::output_set_sink(nullptr, nullptr);
    rvp::output_close(cs.rx);
    renderer_close(r);
    if (cs.q_handle != RV_NO_QUEUE) mts_unbind(cs.q_handle, 0);
    std::fflush(nullptr);
    // Skips the exit handlers: an embedded agent's threads are still running.
    ::_exit(exit_status_of(result));
}

void drain_pipe(int *last) {
    unsigned char buf[64];
    ssize_t n;
    while ((n = ::read(g_signal_pipe[0], buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != SIGCHLD && last != nullptr) *last = buf[i];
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
    for (int sig : kShellSignals) ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int runner_take_signal() {
    int last = 0;
    if (g_signal_pipe[0] >= 0) drain_pipe(&last);
    return last;
}

run_result run_command(const pipeline &line, const shell_settings &settings) {
    run_result res;
    handler_fn handler = library_handler(line.cmd.command->handler);
    if (handler == nullptr) {
        std::fprintf(stderr, "rvsh: \"%s\": the library has no handler %s\n", line.cmd.words.c_str(),
                     line.cmd.command->handler);
        res.status = 1;
        return res;
    }
    runner_init();
    drain_pipe(nullptr);

    int relay[2] = {-1, -1};
    if (settings.mode == agent_mode::embedded_relay &&
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, relay) != 0) {
        std::perror("rvsh: socketpair");
        res.status = 1;
        return res;
    }
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child < 0) {
        std::perror("rvsh: fork");
        res.status = 1;
        return res;
    }
    if (child == 0) {
        if (relay[0] >= 0) ::close(relay[0]);
        child_main(line, settings, handler, relay[1]);
    }
    ::setpgid(child, child);
    if (relay[1] >= 0) ::close(relay[1]);

    int status = 0;
    bool killed = false;
    for (;;) {
        pid_t w = ::waitpid(child, &status, WNOHANG);
        if (w == child) break;
        pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {relay[0], POLLIN, 0}};
        int nfds = relay[0] >= 0 ? 2 : 1;
        // The timeout only guards against a lost SIGCHLD; waiting is driven by the pipe.
        if (::poll(fds, nfds, 1000) < 0 && errno != EINTR) break;
        if ((fds[0].revents & POLLIN) != 0) {
            int sig = 0;
            drain_pipe(&sig);
            if (sig != 0 && !killed) {
                ::kill(-child, SIGKILL);
                killed = true;
                res.interrupted = true;
                if (sig == SIGTERM || sig == SIGHUP) res.shell_signal = sig;
                else res.status = 128 + sig;
            }
        }
        if (nfds == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !serve_relay(relay[0], child)) {
            ::close(relay[0]);
            relay[0] = -1;
        }
    }
    if (relay[0] >= 0) ::close(relay[0]);
    // Whatever the command started in its group goes with it.
    ::kill(-child, SIGKILL);

    if (res.interrupted) {
        if (res.shell_signal != 0) res.status = 128 + res.shell_signal;
        return res;
    }
    if (WIFEXITED(status)) {
        res.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        res.status = 128 + sig;
        // A closed output pipe ends a command quietly, as it ends any other program.
        if (sig != SIGPIPE)
            std::fprintf(stderr, "rvsh: \"%s\" ended by signal %d (%s)\n", line.cmd.words.c_str(), sig, strsignal(sig));
    }
    return res;
}

} // namespace rvsh
