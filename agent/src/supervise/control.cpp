// An operator's view and control of the managed services: their state, and start, stop and
// restart by request. A stop is the operator's, not the service's failure: it is neither
// restarted by the policy nor an exit-log entry (as the agent's own stop is not), and the
// service stays down until an operator starts it.
#include "supervisor.h"

#include <runview/wire.h>

#include <csignal>
#include <ctime>
#include <unistd.h>

namespace rva {
namespace {

// After SIGKILL, how long the process may still take to be reaped (a process in the middle of
// I/O on a dead disk may take longer; then the control fails and says so); also how long an
// operator's start may wait for the watching thread to fork it.
constexpr auto KILL_WAIT = std::chrono::seconds(3);

uint32_t state_of(const service_run &r) {
    if (r.pid != 0) return rvw::SERVICE_RUNNING;
    if (r.waiting) return rvw::SERVICE_RESTARTING;
    if (r.stopped) return rvw::SERVICE_STOPPED;
    return r.failed ? rvw::SERVICE_FAILED : rvw::SERVICE_EXITED;
}

uint32_t restart_of(restart_policy p) {
    switch (p) {
    case RESTART_ALWAYS: return rvw::SERVICE_RESTART_ALWAYS;
    case RESTART_NEVER: return rvw::SERVICE_RESTART_NEVER;
    default: return rvw::SERVICE_RESTART_ON_FAILURE;
    }
}

uint32_t clamp32(int64_t v) {
    if (v < 0) return 0;
    return v > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

service_status status_of(const service_run &r, steady::time_point now) {
    service_status st{};
    st.name = r.cfg.name;
    st.vdc = r.cfg.vdc;
    st.type = r.cfg.type;
    st.state = state_of(r);
    st.pid = r.pid;
    st.start_count = r.start_count;
    st.restart = restart_of(r.cfg.restart);
    st.max_restarts = r.cfg.max_restarts;
    st.restarts = r.restarts;
    if (r.pid != 0)
        st.uptime_s = clamp32(std::chrono::duration_cast<std::chrono::seconds>(now - r.started_mono).count());
    if (r.waiting)
        st.restart_in_ms = clamp32(std::chrono::duration_cast<std::chrono::milliseconds>(r.restart_at - now).count());
    st.started_at = r.started_at;
    st.has_exit = r.has_exit;
    st.exit_by_request = r.exit_by_request;
    st.exit_pid = r.exit_pid;
    st.exit_status = r.exit_status;
    st.exit_time = r.exit_time;
    return st;
}

void wake(supervisor &s) {
    uint64_t one = 1;
    if (s.wake_fd >= 0) (void)!write(s.wake_fd, &one, sizeof one);
}

// Ends the running service's process group and waits (lock held on s.m, released while waiting)
// until the watcher has reaped it. False when it is still there, or the supervisor stops.
bool stop_running(supervisor &s, std::unique_lock<std::mutex> &lock, service_run &r, const std::string &who) {
    pid_t pid = r.pid;
    r.stop_requested = true;
    if (s.log) s.log("stopping service " + r.cfg.name + " (pid " + std::to_string(pid) + ") at the request of " + who);
    // The group is the service's own (it made a session); a child that has not reached setsid
    // yet is signalled alone.
    if (kill(-pid, SIGTERM) != 0) kill(pid, SIGTERM);
    auto gone = [&] { return r.pid != pid || s.stop; };
    if (!s.ended.wait_for(lock, SERVICE_STOP_GRACE, gone)) {
        if (s.log) s.log("service " + r.cfg.name + " (pid " + std::to_string(pid) + ") did not end on SIGTERM: SIGKILL");
        if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
        s.ended.wait_for(lock, KILL_WAIT, gone);
    }
    if (s.stop) return false;
    if (r.pid == pid) {
        r.stop_requested = false; // its end, when it comes, is an exit like any other
        return false;
    }
    return true;
}

} // namespace

std::vector<service_status> supervisor_status(supervisor &s) {
    std::lock_guard<std::mutex> lock(s.m);
    steady::time_point now = steady::now();
    std::vector<service_status> out;
    out.reserve(s.runs.size());
    for (const service_run &r : s.runs) out.push_back(status_of(r, now));
    return out;
}

control_result supervisor_control(supervisor &s, const std::string &name, control_action action,
                                  const std::string &who, service_status &before,
                                  service_status &after) {
    std::lock_guard<std::mutex> one_at_a_time(s.control_m);
    std::unique_lock<std::mutex> lock(s.m);
    service_run *found = nullptr;
    for (service_run &r : s.runs) {
        if (r.cfg.name == name) found = &r;
    }
    if (found == nullptr) return CONTROL_NOT_FOUND;
    if (!s.running || s.stop) return CONTROL_UNAVAILABLE;
    service_run &r = *found;
    before = status_of(r, steady::now());
    auto done = [&](control_result res) {
        after = status_of(r, steady::now());
        return res;
    };
    bool running = r.pid != 0;
    if (action == CONTROL_START && running) return done(CONTROL_ALREADY);
    if (action == CONTROL_STOP && !running) {
        if (!r.waiting) return done(CONTROL_ALREADY);
        // Ended and waiting for its restart: the restart is called off.
        r.waiting = false;
        r.stopped = true;
        r.failed = false;
        if (s.log) s.log("service " + r.cfg.name + ": restart called off at the request of " + who);
        return done(CONTROL_DONE);
    }
    if (running && !stop_running(s, lock, r, who)) return done(s.stop ? CONTROL_UNAVAILABLE : CONTROL_FAILED);
    if (action == CONTROL_STOP) return done(CONTROL_DONE);
    // A start by an operator is a fresh start: the restart limit counts again from it.
    r.waiting = false;
    r.stopped = false;
    r.failed = false;
    r.restarts = 0;
    if (s.log) s.log("starting service " + r.cfg.name + " at the request of " + who);
    r.start_requested = true;
    r.start_failed = false;
    wake(s);
    // The watcher forks it at its next turn, at once after the wake.
    s.ended.wait_for(lock, KILL_WAIT, [&] { return !r.start_requested || s.stop; });
    if (s.stop) return done(CONTROL_UNAVAILABLE);
    if (r.start_requested || r.start_failed) {
        r.start_requested = false;
        r.failed = true;
        return done(CONTROL_FAILED);
    }
    return done(CONTROL_DONE);
}

} // namespace rva
