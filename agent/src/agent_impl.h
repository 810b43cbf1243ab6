// The agent's state, which its parts share: serve/ (the socket and the dispatcher), services/
// (the answers), proc/ (reading processes) and supervise/ (the managed services).
#pragma once

#include <rvagent/agent.h>

#include "config.h"
#include "metrics/counters.h"
#include "proc/sampler.h"
#include "proc/snapshots.h"
#include "supervise/exit_log.h"
#include "supervise/store.h"
#include "supervise/supervisor.h"

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace rva {

struct metrics_server; // metrics/metrics_impl.h

struct agent {
    config cfg;
    bool embedded = false;
    bool persist = false;
    std::string state_dir;
    bool started = false;
    std::mutex start_m;

    sampler smp;
    supervisor sup;
    store db;
    exit_log log;
    snapshot_table snaps;

    std::mutex hooks_m;
    route_fn route = nullptr;
    void *route_user = nullptr;
    directory_fn directory = nullptr;
    void *directory_user = nullptr;
    uint32_t slot_count = 1;
    int vchassis = 0;

    // Host processes by name, for the name lookups; rebuilt when older than a second.
    std::mutex names_m;
    std::unordered_map<std::string, pid_t> names;
    steady::time_point names_at{};

    std::atomic<bool> serving{false};

    agent_counters ctr;                // what the metrics endpoint reports of the agent itself
    metrics_server *metrics = nullptr; // the endpoint, while it runs
};

// Who asked, with the groups that decide whether it may clear.
struct caller_info {
    peer who;
    std::vector<gid_t> groups;
};

// A line on standard error (not for the shell's in-process agent).
void log_line(const agent &a, const char *format, ...) __attribute__((format(printf, 2, 3)));

} // namespace rva
