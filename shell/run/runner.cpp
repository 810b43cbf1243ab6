// The shell's side of a command: its process started, its output shown, its relay served, its end
// waited for and reported.
#include "run/runner.h"

#include "link/agent_link.h"
#include "run/command_process.h"
#include "run/console_capture.h"
#include "run/error_text.h"
#include "run/fault_report.h"
#include "run/library.h"
#include "run/shell_signals.h"
#include "own/own_commands.h"
#include "render/render.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rvsh {
namespace {

poll_fn g_poll = nullptr;

int wait_poll(pollfd *fds, nfds_t n, int timeout) {
    return g_poll != nullptr ? g_poll(fds, n, timeout) : ::poll(fds, n, timeout);
}

void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

struct waiting {
    pid_t child = -1;
    int relay = -1;
    int out = -1;
    pager *pg = nullptr;
    key_mode *keys = nullptr; // null: no keys read
    bool keys_always = false; // q ends the command at any time (watch), not only at --More--
    bool reaped = false;      // its status taken
    bool killed = false;      // its group ended by the shell
};

void end_group(waiting &w) {
    if (!w.killed) ::kill(-w.child, SIGKILL);
    w.killed = true;
    if (w.pg != nullptr) {
        pager_clear_prompt(*w.pg);
        w.pg->held.clear();
    }
    close_fd(w.out); // what it wrote before it ended is not shown
}

// A signal to the shell ends the command's group.
void take_signal(waiting &w, run_result &res) {
    int sig = runner_take_signal();
    if (sig == 0 || w.killed) return;
    end_group(w);
    res.interrupted = true;
    if (sig == SIGTERM || sig == SIGHUP) res.shell_signal = sig;
    else res.status = 128 + sig;
}

// One read of the command's output into the pager; false when a signal cut it short.
bool take_output(waiting &w) {
    char buf[65536];
    ssize_t got = ::read(w.out, buf, sizeof buf);
    if (got < 0 && errno == EINTR) return false;
    if (got <= 0) close_fd(w.out);
    else pager_write(*w.pg, std::string_view(buf, static_cast<size_t>(got)));
    return true;
}

// One key: at --More-- the pager's, else q (or the end of the input) ends the command; a read
// cut short by a signal is tried again on the next round.
void take_key(waiting &w, run_result &res) {
    char key = 'q'; // the end of the input stops like q
    if (::read(0, &key, 1) < 0 && errno == EINTR) return;
    bool quit = key == 'q' || key == 'Q';
    if (w.pg != nullptr && w.pg->waiting) quit = pager_press(*w.pg, key) == pager_key::quit;
    if (quit && !w.killed) {
        end_group(w);
        res.quit = true;
    }
}

bool ready(const pollfd *fds, int i) { return i >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

// Waits for the command, showing its output through the pager and serving its relay; ctrl-c
// (and q) end its process group.
run_result wait_command(waiting &w, const pipeline &line, int &status) {
    run_result res;
    for (;;) {
        if (!w.reaped && ::waitpid(w.child, &status, WNOHANG) == w.child) w.reaped = true;
        bool held = w.pg != nullptr && (w.pg->waiting || !w.pg->held.empty());
        if (w.reaped && w.out < 0 && !held) break;
        bool at_more = w.pg != nullptr && w.pg->waiting;
        if (at_more && w.keys != nullptr && !w.keys->on) key_mode_enter(*w.keys, 0);
        pollfd fds[4];
        int n = 0, i_sig = n++, i_relay = -1, i_out = -1, i_key = -1;
        fds[i_sig] = {runner_signal_fd(), POLLIN, 0};
        if (w.relay >= 0) fds[i_relay = n++] = {w.relay, POLLIN, 0};
        if (w.out >= 0 && !at_more) fds[i_out = n++] = {w.out, POLLIN, 0};
        if (w.keys != nullptr && (at_more || w.keys_always)) fds[i_key = n++] = {0, POLLIN, 0};
        // The timeout only guards against a lost SIGCHLD; waiting is driven by the pipes.
        if (wait_poll(fds, static_cast<nfds_t>(n), 1000) < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            print_error("rvsh: waiting for \"%s\" failed: %s\n", line.cmd.words.c_str(), std::strerror(err));
            end_group(w);
            if (!w.reaped) ::waitpid(w.child, &status, 0);
            res.status = 1;
            res.interrupted = true;
            return res;
        }
        if ((fds[i_sig].revents & POLLIN) != 0) take_signal(w, res);
        if (ready(fds, i_relay) && !serve_relay(w.relay, w.child)) close_fd(w.relay);
        if (ready(fds, i_out) && w.out >= 0 && !take_output(w)) continue;
        if (ready(fds, i_key)) take_key(w, res);
    }
    if (w.keys != nullptr && !w.keys_always) key_mode_leave(*w.keys);
    return res;
}

// The pipes between the shell and the command's process: [0] the shell's end, [1] the command's.
struct command_pipes {
    int relay[2] = {-1, -1}, out[2] = {-1, -1}, report[2] = {-1, -1}, console[2] = {-1, -1};
};

// Makes the pipes and forks the command's process; its pid, or -1 (said, and the pipes closed).
// The shell keeps the [0] ends but console[0] is the command's and the shell's both.
pid_t start_command(const pipeline &line, const shell_settings &settings, const output_plan &plan, handler_fn handler,
                    command_pipes &p) {
    auto close_all = [&] {
        for (int *fd : {p.relay, p.out, p.report, p.console}) close_fd(fd[0]), close_fd(fd[1]);
    };
    bool ok = ::pipe2(p.report, O_CLOEXEC) == 0 && ::pipe2(p.console, O_CLOEXEC) == 0 &&
              (!plan.through_shell || ::pipe2(p.out, O_CLOEXEC) == 0) &&
              (settings.mode != agent_mode::embedded_relay ||
               ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p.relay) == 0);
    if (!ok) {
        std::perror("rvsh: pipe");
        close_all();
        return -1;
    }
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child < 0) {
        std::perror("rvsh: fork");
        close_all();
        return -1;
    }
    if (child == 0) {
        close_fd(p.relay[0]);
        close_fd(p.out[0]);
        close_fd(p.report[0]);
        command_process(line, settings, handler,
                        child_fds{p.relay[1], p.out[1], plan.note_in_output, p.report[1], {p.console[0], p.console[1]}});
    }
    ::setpgid(child, child);
    close_fd(p.relay[1]);
    close_fd(p.out[1]);
    close_fd(p.report[1]);
    close_fd(p.console[1]);
    return child;
}

// After a command that ended of itself: what its console still held, its fault report, and its
// exit status (or the signal that ended it) in res.
void report_end(const pipeline &line, command_pipes &p, int status, run_result &res) {
    // What its console still held when it ended (a crash, a sanitizer's exit): it had no
    // time to show it. After a normal end the pipe is empty.
    write_all(1, console_leftover(p.console[0]));
    close_fd(p.console[0]);
    print_report(p.report[0], line);
    close_fd(p.report[0]);
    if (WIFEXITED(status)) {
        res.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        res.status = 128 + sig;
        // A closed output pipe ends a command quietly, as it ends any other program.
        if (sig != SIGPIPE)
            print_error("rvsh: \"%s\" ended by signal %d (%s)\n", line.cmd.words.c_str(), sig, strsignal(sig));
    }
}

} // namespace

void runner_set_poll(poll_fn fn) { g_poll = fn; }

output_plan plan_output(const pipeline &line) {
    output_plan plan;
    bool tty_out = ::isatty(1) == 1;
    bool tty_in = ::isatty(0) == 1;
    plan.note_in_output = tty_out;
    if (!tty_out || !tty_in || line.no_more || terminal_length() == 0) return plan;
    int screen = terminal_length() > 0 ? terminal_length() : terminal_rows(1);
    if (screen <= 0) return plan;
    plan.through_shell = true;
    plan.page = screen > 1 ? screen - 1 : 1;
    return plan;
}

run_result run_pass(const pipeline &line, const shell_settings &settings, const output_plan &plan, key_mode &keys) {
    run_result res;
    handler_fn handler = own_handler(line.cmd.command->handler);
    if (handler == nullptr) handler = library_handler(line.cmd.command->handler);
    if (handler == nullptr) {
        print_error("rvsh: \"%s\": the library has no handler %s\n", line.cmd.words.c_str(),
                     line.cmd.command->handler);
        res.status = 1;
        return res;
    }
    command_pipes p;
    pid_t child = start_command(line, settings, plan, handler, p);
    if (child < 0) {
        res.status = 1;
        return res;
    }

    pager pg;
    pager_open(pg, 1, plan.page, plan.max_lines);
    waiting w;
    w.child = child;
    w.relay = p.relay[0];
    w.out = p.out[0];
    w.pg = plan.through_shell ? &pg : nullptr;
    w.keys = ::isatty(0) == 1 ? &keys : nullptr;
    w.keys_always = plan.keys_always;
    int status = 0;
    res = wait_command(w, line, status);
    close_fd(w.relay);
    close_fd(w.out);
    // Whatever the command started in its group goes with it.
    ::kill(-child, SIGKILL);

    if (res.interrupted || res.quit) {
        close_fd(p.report[0]);
        close_fd(p.console[0]);
        if (res.shell_signal != 0) res.status = 128 + res.shell_signal;
        return res;
    }
    report_end(line, p, status, res);
    return res;
}

run_result run_command(const pipeline &line, const shell_settings &settings) {
    runner_init();
    // A ctrl-c while the line was being read in or parsed ends it before it starts.
    run_result res;
    if (runner_take_interrupt(res)) return res;
    if (line.watch_seconds != 0) return run_watch(line, settings);
    key_mode keys;
    res = run_pass(line, settings, plan_output(line), keys);
    key_mode_leave(keys);
    return res;
}

} // namespace rvsh
