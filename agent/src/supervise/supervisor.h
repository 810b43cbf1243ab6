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
    int report_fd = -1; // the child's report of a failed start; end of file once it ran its program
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
    std::string state_dir;
    const log_folder *folder = nullptr; // where the log files go; none without it
    uint32_t tail_bytes = 4096;
    std::string cores_dir;          // where the services' cores are kept
    uint64_t core_budget_bytes = 0; // 0: no limit
    // Exits are reported outside m, so that no listing waits on the disk: next_id, the log file,
    // then on_exit, which stores the entry, and only then the log line that reports it.
    // An exit to put in the exit log (the id and log path are already set).
    std::function<void(exit_entry &&)> on_exit;
    // The next id of the exit log, also for the log file's name.
    std::function<uint64_t()> next_id;
    std::function<void(const std::string &)> log;
};

// Closes every file descriptor from 3 up but keep (-1: none), with close_range where the kernel
// has it (unless use_close_range is false), else one by one up to limit. Async-signal-safe:
// for a child between fork and exec.
void close_fds_from_3(int keep, int limit, bool use_close_range);

// Starts every configured service and the thread that watches them. False with err.
bool supervisor_start(supervisor &s, const config &cfg, const std::string &state_dir,
                      std::string &err);
// Stops the services (TERM, then KILL after a grace period) and the thread.
void supervisor_stop(supervisor &s);
std::vector<service_view> supervisor_view(supervisor &s);

} // namespace rva
