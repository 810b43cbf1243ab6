// The command's process: set-up, the handler, the report.
#include "run/command_process.h"

#include "link/agent_link.h"
#include "run/console_capture.h"
#include "run/context.h"
#include "run/empty_answers.h"
#include "run/error_text.h"
#include "run/fault_report.h"
#include "run/host_tools.h"
#include "run/shell_signals.h"
#include "render/render.h"

#include <runview/host_output.h>
#include <runview/host_transport.h>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <mutex>

namespace rvsh {
namespace {

// On a fault, the console pump may be in the middle of showing what the handler wrote last; it
// gets a moment to finish before the process dies of the signal as before (through the action
// that was there, a sanitizer's included).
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

// The process group, the signals, the link to the agent and the platform's settings.
void set_up_process(const shell_settings &settings, int relay) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    shell_signals_leave();
    // Written to the terminal from outside its foreground group: never stop for it.
    ::signal(SIGTTOU, SIG_IGN);
    ::signal(SIGTTIN, SIG_IGN);

    std::string err;
    switch (settings.mode) {
    case agent_mode::socket: use_socket(settings.socket_path); break;
    case agent_mode::embedded_relay: use_relay(relay); break;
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
}

// The command's queue and what the context says of the node it runs on.
context_settings queue_and_role(const shell_settings &settings) {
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
    return cs;
}

// The renderer on the output, the handler's console captured into it, the output channel.
void open_output(renderer &r, console_capture &console, context_settings &cs, const pipeline &line,
                 const child_fds &fds) {
    int out_fd = fds.out >= 0 ? fds.out : ::dup(1);
    renderer_open(r, line, out_fd, fds.note_in_output ? out_fd : 2);
    std::string err;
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
}

// The output finished and closed, the queue let go; the handler's result as it stands then.
int close_output(renderer &r, console_capture &console, const context_settings &cs, const pipeline &line,
                 int result) {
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
    return result;
}

} // namespace

void command_process(const pipeline &line, const shell_settings &settings, handler_fn handler, child_fds fds) {
    set_up_process(settings, fds.relay);
    context_settings cs = queue_and_role(settings);
    renderer r;
    console_capture console;
    open_output(r, console, cs, line, fds);

    command_context ctx;
    build_context(line.cmd, cs, ctx);
    if (settings.mode != agent_mode::socket) note_young_agent(line, cs.q_handle);
    // Only what the handler's own exchanges met counts, not the shell's questions above.
    rvp::transport_faults_reset();
    int result = handler(&ctx.info);
    rvp::exchange_faults faults = rvp::transport_faults();
    result = close_output(r, console, cs, line, result);

    write_all(fds.report, fault_report(faults));
    std::fflush(nullptr);
    // Skips the exit handlers: an embedded agent's threads are still running.
    // A module that did not answer leaves the answer short, whatever the handler returned.
    if (faults.module_count != 0 && result == 0) result = 1;
    ::_exit(faults.failed != 0 ? INCOMPLETE_STATUS : exit_status_of(result));
}

} // namespace rvsh
