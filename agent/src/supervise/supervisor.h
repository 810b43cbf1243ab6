// The process supervisor: starts the managed services of the configuration, each through a
// keeper of its own (keeper.h) that ends the service's whole process tree with it, captures the
// tail of their output, restarts them by their policy and makes an exit-log entry of every exit.
#pragma once

#include "config.h"
#include "event.h"
#include "exit_log.h"
#include "keeper.h"
#include "proc/proc.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rva {

// How long a service has to end after SIGTERM before it gets SIGKILL.
constexpr auto SERVICE_STOP_GRACE = std::chrono::seconds(5);

// One service and its current run. The descriptors are read and closed only by the supervisor's
// thread (which reads them outside the lock), or once that thread has stopped.
struct service_run {
    service_config cfg;
    pid_t pid = 0;      // the service's main process; 0: not running
    pid_t last_pid = 0;
    pid_t keeper = 0;     // the run's keeper, the service's parent; 0: none
    std::string cgroup;   // the run's own cgroup (service_tree.h); empty: none
    int lifeline_fd = -1; // the agent's end of the keeper's lifeline: closing it ends the tree
    int out_fd = -1;
    int report_fd = -1;   // the keeper's messages; end of file once it is gone
    bool keeper_gone = false;  // its messages ended: to be reaped
    bool exit_known = false;   // the keeper said how the service ended (keeper_status)
    int keeper_status = 0;
    int32_t start_stage = 0, start_errno = 0; // why the start failed, as reported; 0: it did not
    steady::time_point paced_until{}; // its output is read again from then (a service writing
                                      // without pause is read at a bounded pace)
    uint32_t start_count = 0;
    uint32_t restarts = 0;
    std::string tail;   // the last bytes of its output
    int64_t started_at = 0;
    bool failed = false;  // ended and will not be started again
    bool waiting = false; // a restart is due at restart_at
    steady::time_point restart_at{};
    steady::time_point started_mono{}; // for its uptime
    // An operator's stop: its end is neither restarted nor an exit-log entry, and it stays down
    // (stopped) until an operator starts it.
    bool stop_requested = false;
    bool stopped = false;
    // An operator's start, which the watching thread makes (start_failed: it could not fork).
    bool start_requested = false;
    bool start_failed = false;
    // Its last end, for the operator's view of the services.
    bool has_exit = false;
    bool exit_by_request = false;
    pid_t exit_pid = 0;
    int exit_status = 0;
    int64_t exit_time = 0;
};

struct supervisor {
    std::mutex m;
    std::condition_variable ended; // a service ended, or an operator's start was made (under m)
    std::mutex control_m;          // one operator's control at a time
    std::vector<service_run> runs;
    std::thread th;
    int wake_fd = -1;
    bool running = false;
    bool stop = false;
    std::string state_dir;
    const log_folder *folder = nullptr; // where the log files go; none without it
    uint32_t tail_bytes = 4096;
    std::string cores_dir;          // where the services' cores are kept
    uint64_t core_budget_bytes = 0; // 0: no limit
    std::string keeper_path;        // rvagent-keeper
    int tree_lock_fd = -1;          // the services lock every keeper holds (-1: none)
    bool reap_orphans = false;      // the reaper of what a dead keeper leaves (not in a shell)
    // Exits are reported outside m, so that no listing waits on the disk: next_id, the log file,
    // then on_exit, which stores the entry, and only then the log line that reports it.
    // An exit to put in the exit log (the id and log path are already set).
    std::function<void(exit_entry &&)> on_exit;
    // The next id of the exit log, also for the log file's name.
    std::function<uint64_t()> next_id;
    std::function<void(const std::string &)> log;
    // An event record (events/events.h): a start, a restart by policy; and older cores removed
    // for the budget.
    std::function<void(event_kind, const std::string &, std::vector<event_field>)> event;
    std::function<void(unsigned removed)> cores_trimmed;
};

// The keeper program: rvagent-keeper beside the running program (a build tree, a copied tree),
// else where it is installed. "" with err when there is none.
std::string find_keeper(std::string &err);

// Starts every configured service and the thread that watches them; tree_lock_fd is the
// services lock (own_files.h) the keepers hold, -1 for none. False with err.
bool supervisor_start(supervisor &s, const config &cfg, const std::string &state_dir,
                      int tree_lock_fd, std::string &err);
// Stops the services (TERM to each one's process group, then, after a grace period, SIGKILL to
// its whole tree) and the thread.
void supervisor_stop(supervisor &s);
std::vector<service_view> supervisor_view(supervisor &s);

// What an operator sees of a service (supervise/control.cpp).
struct service_status {
    std::string name;
    uint32_t vdc, type, state; // state: rvw::service_state
    pid_t pid;
    uint32_t start_count, restart, max_restarts, restarts, uptime_s, restart_in_ms;
    int64_t started_at;
    bool has_exit, exit_by_request;
    pid_t exit_pid;
    int exit_status;
    int64_t exit_time;
};
std::vector<service_status> supervisor_status(supervisor &s);

enum control_action { CONTROL_START, CONTROL_STOP, CONTROL_RESTART };
enum control_result {
    CONTROL_DONE,
    CONTROL_ALREADY,     // started and running, or stopped and down: nothing to do
    CONTROL_FAILED,      // it would not end, or could not be started
    CONTROL_NOT_FOUND,   // no service of that name
    CONTROL_UNAVAILABLE, // the supervisor is stopping
};
// An operator's start, stop or restart of the named service; who names the operator for the log.
// A stop ends the service's process group (SIGTERM, SIGKILL after the grace period) and waits for
// it; the service then stays down, whatever its policy, until started. before and after are the
// service as it was and as it is.
control_result supervisor_control(supervisor &s, const std::string &name, control_action action,
                                  const std::string &who, service_status &before,
                                  service_status &after);

} // namespace rva
