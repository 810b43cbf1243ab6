// The process supervisor: starts the managed services of the configuration, captures the tail
// of their output, restarts them by their policy and makes an exit-log entry of every exit.
#pragma once

#include "config.h"
#include "exit_log.h"
#include "proc/sampler.h"

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rva {

struct service_run {
    service_config cfg;
    pid_t pid = 0;      // 0: not running
    pid_t last_pid = 0;
    int pidfd = -1;
    int out_fd = -1;
    uint32_t start_count = 0;
    uint32_t restarts = 0;
    std::string tail;   // the last bytes of its output
    int64_t started_at = 0;
    bool failed = false;  // ended and will not be started again
    bool waiting = false; // a restart is due at restart_at
    steady::time_point restart_at{};
};

// What the services look like at one moment, for the lookups and the process records.
struct service_view {
    std::string name;
    pid_t pid; // 0: not running
    pid_t last_pid;
    uint32_t vdc, type, start_count;
    int32_t uuid;
    bool failed;
    uint64_t memory_limit_kb;
};

struct supervisor {
    std::mutex m;
    std::vector<service_run> runs;
    std::thread th;
    int wake_fd = -1;
    bool running = false;
    bool stop = false;
    std::string state_dir, log_dir;
    uint32_t tail_bytes = 4096;
    std::string cores_dir;          // where the services' cores are kept
    uint64_t core_budget_bytes = 0; // 0: no limit
    // An exit to put in the exit log (the id and log path are already set).
    std::function<void(exit_entry &&)> on_exit;
    // The next id of the exit log, also for the log file's name.
    std::function<uint64_t()> next_id;
    std::function<void(const std::string &)> log;
};

// Starts every configured service and the thread that watches them. False with err.
bool supervisor_start(supervisor &s, const config &cfg, const std::string &state_dir,
                      std::string &err);
// Stops the services (TERM, then KILL after a grace period) and the thread.
void supervisor_stop(supervisor &s);
std::vector<service_view> supervisor_view(supervisor &s);

} // namespace rva
