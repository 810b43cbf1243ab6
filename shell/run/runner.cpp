// The command's process and the shell's wait for it.
#include "run/runner.h"

#include "link/agent_link.h"
#include "run/error_text.h"
#include "run/console_capture.h"
#include "run/empty_answers.h"
#include "run/context.h"
#include "run/host_tools.h"
#include "run/library.h"
#include "own/own_commands.h"
#include "render/render.h"

#include <runview/host_output.h>
#include <runview/host_transport.h>
#include <runview/records.h>
#include <runview/rv_errors.h>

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
#include <iterator>
#include <mutex>

namespace rvsh {
namespace {

int g_signal_pipe[2] = {-1, -1};
const int SHELL_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD};
poll_fn g_poll = nullptr;

void on_signal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
    errno = saved;
}

int wait_poll(pollfd *fds, nfds_t n, int timeout) {
    return g_poll != nullptr ? g_poll(fds, n, timeout) : ::poll(fds, n, timeout);
}

// The command's process on a fault: the console pump may be in the middle of showing what the
// handler wrote last; it gets a moment to finish before the process dies of the signal as
// before (through the action that was there, a sanitizer's included).
std::mutex *g_render_lock = nullptr;
const int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_fatal_before[std::size(FATAL_SIGNALS)];

void on_fatal(int sig) {
    for (int i = 0; i < 200 && g_render_lock != nullptr && !g_render_lock->try_lock(); ++i) ::usleep(500);
    for (size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) {
        if (FATAL_SIGNALS[i] == sig) ::sigaction(sig, &g_fatal_before[i], nullptr);
    }
    ::raise(sig);
}

void catch_faults(std::mutex &render_lock) {
    g_render_lock = &render_lock;
    struct sigaction sa {};
    sa.sa_handler = on_fatal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) ::sigaction(FATAL_SIGNALS[i], &sa, &g_fatal_before[i]);
}

// The handler's result as an exit status: codes that do not fit (a platform failure code) are
// a plain failure.
int exit_status_of(int result) { return result >= 0 && result <= 255 ? result : 1; }

// One module's failure as the operator reads it: the code and errno the library's own line
// shows as numbers, named.
std::string module_fault_line(const rvp::module_fault &f) {
    const char *name = strerrorname_np(f.errnum);
    char line[256];
    std::snprintf(line, sizeof line, "module %u failed: %s (ret %d is 0x%x, errnum %d is %s)", f.slot,
                  syserr2str(f.code), f.code, static_cast<unsigned>(f.code), f.errnum,
                  name != nullptr ? name : "unknown");
    return line;
}

void write_text(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// What the command's process tells the shell after the handler: lines "incomplete <reason>",
// "refused <reason>" and, for each module whose exchanges failed, "module <line>".
std::string fault_report(const rvp::exchange_faults &f) {
    std::string out;
    if (f.failed != 0) {
        // A module's failure names the module: its slot is all the operator gave.
        uint32_t slot = node_address_slot(f.last_node);
        std::string whom = slot != 0 ? "module " + std::to_string(slot) + ": " : std::string();
        std::string why = syserr2str(f.last_failure);
        if (f.last_failure == RVE_LISTING_BOUND)
            why += " (" + std::to_string(rvp::transport_listing_max_rows()) + ", --max-rows)";
        out += "incomplete " + whom + why + "\n";
    }
    if (f.refused != 0) out += std::string("refused ") + syserr2str(f.last_refusal) + "\n";
    uint32_t kept = f.module_count < rvp::MODULE_FAULTS_MAX ? f.module_count : rvp::MODULE_FAULTS_MAX;
    for (uint32_t i = 0; i < kept; ++i) out += "module " + module_fault_line(f.modules[i]) + "\n";
    return out;
}

struct child_fds {
    int relay = -1;  // the embedded agent's relay, or -1
    int out = -1;    // the rendered output: a pipe the shell shows, or -1 for standard output
    bool note_in_output = false; // pass times in the output (a terminal) rather than on stderr
    int report = -1; // the fault report
    int console[2] = {-1, -1}; // the console pipe
};

// The command's process: its own process group (so that ending it ends whatever it started),
// the default signal actions, its link to the agent, its console captured, its context, the
// handler; then the fault report.
[[noreturn]] void child_main(const pipeline &line, const shell_settings &settings, handler_fn handler,
                             child_fds fds) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int sig : SHELL_SIGNALS) ::signal(sig, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // Written to the terminal from outside its foreground group: never stop for it.
    ::signal(SIGTTOU, SIG_IGN);
    ::signal(SIGTTIN, SIG_IGN);
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);

    std::string err;
    switch (settings.mode) {
    case agent_mode::socket: use_socket(settings.socket_path); break;
    case agent_mode::embedded_relay: use_relay(fds.relay); break;
    case agent_mode::embedded_child:
        if (!use_agent_here(err)) {
            print_error("rvsh: cannot start the embedded agent: %s\n", err.c_str());
            std::fflush(nullptr);
            ::_exit(1);
        }
        break;
    }
    if (settings.deadline_ms > 0) rvp::transport_set_deadline_ms(settings.deadline_ms);
    rvp::transport_set_listing_max_rows(settings.max_rows);
    set_vdc(settings.vdc);
    use_compat_tools();

    context_settings cs;
    if (!settings.no_queue) {
        cs.q_handle = mts_bind(2, 0xFFFFFFFFu, 0, "RVSH");
        if (cs.q_handle == RV_NO_QUEUE)
            print_error("rvsh: no queue to the agent: %s\n", syserr2str(mts_errno_get(0)));
        // One connection a command: the shell's own questions go over the command's queue too,
        // so that twice as many commands fit in the agent's connections at once.
        rvp::transport_share_queue(cs.q_handle);
    }
    role_info role = agent_role();
    cs.on_sup = role.on_sup;
    cs.sup_state = role.sup_state;
    cs.svc_lookup_arg = settings.vdc;
    if (settings.no_queue) {
        // The library binds a queue per exchange only for a caller that is not a supervisor;
        // on a supervisor it refuses to. --no-queue is there to take that path, so the context
        // says "not on a supervisor" (on_sup is read for nothing else).
        cs.on_sup = 0;
    }

    int out_fd = fds.out >= 0 ? fds.out : ::dup(1);
    renderer r;
    renderer_open(r, line, out_fd, fds.note_in_output ? out_fd : 2);
    console_capture console;
    if (!console_capture_start(console, fds.console, r.m, render_console, &r, err)) {
        print_error("rvsh: %s\n", err.c_str());
        ::_exit(1);
    }
    r.console = &console;
    catch_faults(r.m);
    cs.rx = rvp::output_open(line.cmd.cmd_id);
    r.rx = cs.rx;
    rvp::output_set_sink(renderer_sink, &r);
    rvp::output_set_write_hook(renderer_before_write, &r);

    command_context ctx;
    build_context(line.cmd, cs, ctx);
    if (settings.mode != agent_mode::socket) note_young_agent(line, cs.q_handle);
    // Only what the handler's own exchanges met counts, not the shell's questions above.
    rvp::transport_faults_reset();
    int result = handler(&ctx.info);
    rvp::exchange_faults faults = rvp::transport_faults();
    // What the handler wrote on its console is counted first.
    std::fflush(stdout);
    {
        std::lock_guard<std::mutex> guard(r.m);
        console_capture_drain(console);
        result = note_empty_answer(line, r.rows, r.written, result);
    }
    std::fflush(stdout);

    rvp::output_set_write_hook(nullptr, nullptr);
    console_capture_stop(console);
    if (!render_finish(r) && result == 0) result = 1;
    rvp::output_set_sink(nullptr, nullptr);
    rvp::output_close(cs.rx);
    rvp::transport_share_queue(RV_NO_QUEUE);
    if (cs.q_handle != RV_NO_QUEUE) mts_unbind(cs.q_handle, 0);
    write_text(fds.report, fault_report(faults));
    std::fflush(nullptr);
    // Skips the exit handlers: an embedded agent's threads are still running.
    // A module that did not answer leaves the answer short, whatever the handler returned.
    if (faults.module_count != 0 && result == 0) result = 1;
    ::_exit(faults.failed != 0 ? INCOMPLETE_STATUS : exit_status_of(result));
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

void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The messages of the command's fault report, on the console after its output.
void print_report(int fd, const pipeline &line) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    size_t pos = 0;
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        std::string l = text.substr(pos, nl - pos);
        if (l.rfind("module ", 0) == 0) {
            print_error("%% %s\n", l.c_str() + 7);
        } else if (l.rfind("incomplete ", 0) == 0) {
            print_error("%% output incomplete: %s\n", l.c_str() + 11);
        } else if (l.rfind("refused ", 0) == 0) {
            const std::string &w = line.cmd.words;
            // Only a refusal for want of rights gets the hint of who has them.
            bool rights = l.compare(8, std::string::npos, syserr2str(RVE_NOT_PERMITTED)) == 0;
            bool clearing = rights && w.rfind("clear ", 0) == 0;
            bool controlling = rights && (w.rfind("start service ", 0) == 0 || w.rfind("stop service ", 0) == 0 ||
                               w.rfind("restart service ", 0) == 0);
            print_error("%% refused by the agent: %s%s\n", l.c_str() + 8,
                         clearing      ? " (clearing the exit log takes root, the agent's own user or its admin group)"
                         : controlling ? " (starting, stopping and restarting a service take root, the agent's own user or its admin group)"
                                       : "");
        }
    }
    std::fflush(stderr);
}

struct waiting {
    pid_t child = -1;
    int relay = -1;
    int out = -1;
    pager *pg = nullptr;
    key_mode *keys = nullptr; // null: no keys read
    bool keys_always = false; // q ends the command at any time (watch), not only at --More--
};

// Waits for the command, showing its output through the pager and serving its relay; ctrl-c
// (and q) end its process group.
run_result wait_command(waiting &w, const pipeline &line, int &status) {
    run_result res;
    bool reaped = false, killed = false;
    auto end_group = [&] {
        if (!killed) ::kill(-w.child, SIGKILL);
        killed = true;
        if (w.pg != nullptr) {
            pager_clear_prompt(*w.pg);
            w.pg->held.clear();
        }
        close_fd(w.out); // what it wrote before it ended is not shown
    };
    for (;;) {
        if (!reaped && ::waitpid(w.child, &status, WNOHANG) == w.child) reaped = true;
        bool held = w.pg != nullptr && (w.pg->waiting || !w.pg->held.empty());
        if (reaped && w.out < 0 && !held) break;
        bool at_more = w.pg != nullptr && w.pg->waiting;
        if (at_more && w.keys != nullptr && !w.keys->on) key_mode_enter(*w.keys, 0);
        pollfd fds[4];
        int n = 0, i_sig = n++, i_relay = -1, i_out = -1, i_key = -1;
        fds[i_sig] = {g_signal_pipe[0], POLLIN, 0};
        if (w.relay >= 0) fds[i_relay = n++] = {w.relay, POLLIN, 0};
        if (w.out >= 0 && !at_more) fds[i_out = n++] = {w.out, POLLIN, 0};
        if (w.keys != nullptr && (at_more || w.keys_always)) fds[i_key = n++] = {0, POLLIN, 0};
        // The timeout only guards against a lost SIGCHLD; waiting is driven by the pipes.
        if (wait_poll(fds, static_cast<nfds_t>(n), 1000) < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            print_error("rvsh: waiting for \"%s\" failed: %s\n", line.cmd.words.c_str(), std::strerror(err));
            end_group();
            if (!reaped) ::waitpid(w.child, &status, 0);
            res.status = 1;
            res.interrupted = true;
            return res;
        }
        if ((fds[i_sig].revents & POLLIN) != 0) {
            int sig = 0;
            drain_pipe(&sig);
            if (sig != 0 && !killed) {
                end_group();
                res.interrupted = true;
                if (sig == SIGTERM || sig == SIGHUP) res.shell_signal = sig;
                else res.status = 128 + sig;
            }
        }
        if (i_relay >= 0 && (fds[i_relay].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !serve_relay(w.relay, w.child))
            close_fd(w.relay);
        if (i_out >= 0 && w.out >= 0 && (fds[i_out].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buf[65536];
            ssize_t got = ::read(w.out, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) close_fd(w.out);
            else pager_write(*w.pg, std::string_view(buf, static_cast<size_t>(got)));
        }
        if (i_key >= 0 && (fds[i_key].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char key = 'q'; // the end of the input stops like q
            if (::read(0, &key, 1) < 0 && errno == EINTR) continue;
            bool quit = key == 'q' || key == 'Q';
            if (w.pg != nullptr && w.pg->waiting) quit = pager_press(*w.pg, key) == pager_key::quit;
            if (quit && !killed) {
                end_group();
                res.quit = true;
            }
        }
    }
    if (w.keys != nullptr && !w.keys_always) key_mode_leave(*w.keys);
    return res;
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
    if (g_signal_pipe[0] >= 0) drain_pipe(&last);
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
    int relay[2] = {-1, -1}, out[2] = {-1, -1}, report[2] = {-1, -1}, console[2] = {-1, -1};
    auto close_all = [&] {
        for (int *p : {relay, out, report, console}) close_fd(p[0]), close_fd(p[1]);
    };
    bool ok = ::pipe2(report, O_CLOEXEC) == 0 && ::pipe2(console, O_CLOEXEC) == 0 &&
              (!plan.through_shell || ::pipe2(out, O_CLOEXEC) == 0) &&
              (settings.mode != agent_mode::embedded_relay ||
               ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, relay) == 0);
    if (!ok) {
        std::perror("rvsh: pipe");
        close_all();
        res.status = 1;
        return res;
    }
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child < 0) {
        std::perror("rvsh: fork");
        close_all();
        res.status = 1;
        return res;
    }
    if (child == 0) {
        close_fd(relay[0]);
        close_fd(out[0]);
        close_fd(report[0]);
        child_main(line, settings, handler,
                   child_fds{relay[1], out[1], plan.note_in_output, report[1], {console[0], console[1]}});
    }
    ::setpgid(child, child);
    close_fd(relay[1]);
    close_fd(out[1]);
    close_fd(report[1]);
    close_fd(console[1]);

    pager pg;
    pager_open(pg, 1, plan.page, plan.max_lines);
    waiting w;
    w.child = child;
    w.relay = relay[0];
    w.out = out[0];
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
        close_fd(report[0]);
        close_fd(console[0]);
        if (res.shell_signal != 0) res.status = 128 + res.shell_signal;
        return res;
    }
    // What its console still held when it ended (a crash, a sanitizer's exit): it had no
    // time to show it. After a normal end the pipe is empty.
    write_text(1, console_leftover(console[0]));
    close_fd(console[0]);
    print_report(report[0], line);
    close_fd(report[0]);
    if (WIFEXITED(status)) {
        res.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        res.status = 128 + sig;
        // A closed output pipe ends a command quietly, as it ends any other program.
        if (sig != SIGPIPE)
            print_error("rvsh: \"%s\" ended by signal %d (%s)\n", line.cmd.words.c_str(), sig, strsignal(sig));
    }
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
