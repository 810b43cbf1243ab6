// The agent's record: the state of each part below it (proc/, supervise/, events/) and what the
// agent keeps itself. The parts above it (services/, serve/, metrics/) are handed the whole record.
#pragma once

#include <rvagent/agent.h>

#include "config.h"
#include "counters.h"
#include "events/events.h"
#include "peer_log.h"
#include "proc/proc.h"
#include "supervise/supervise.h"

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace rva {

struct metrics_server; // the endpoint's own, opaque here: metrics/ sets it when it starts

// What the chassis plugs in (rvagent/agent.h): the router of other nodes' requests, the module
// directory and the supervisor's role; each read and set under m.
struct chassis_hooks {
    std::mutex m;
    route_fn route = nullptr;
    void *route_user = nullptr;
    directory_fn directory = nullptr;
    void *directory_user = nullptr;
    uint32_t slot_count = 1;
    int vchassis = 0;
    role_fn role = nullptr;
    void *role_user = nullptr;
};

// The agent's record: each lower part's state and what the agent keeps itself; agent_root.cpp, the
// composition root, wires the parts through it.
struct agent {
    agent();
    config cfg;
    std::string config_path; // the file it was read from ("": none)
    bool embedded = false;
    bool persist = false;
    std::string state_dir;
    bool started = false;
    std::mutex start_m;
    int64_t started_at = 0;            // seconds since the epoch, for the operator's view
    steady::time_point started_mono{}; // for its uptime

    proc_state proc{cfg};  // the sampler, the listings' readers, passes and snapshots
    supervise_state sv;    // the supervisor, the store, the exit log
    // The snapshots of the callers that have no connection of their own (the shell's agent in its
    // own process and the chassis): each connection to the socket has its own set.
    snapshot_table snaps{MAX_SNAPSHOTS_SHARED};

    // One agent per state directory and per socket: the locks held while this one runs (-1: none).
    int state_lock = -1;
    int socket_lock = -1;
    int services_lock = -1; // held, with every keeper, while services run (own_files.h)
    int listen_fd = -1;
    std::string socket_in_use;
    peer_log_state plog;

    chassis_hooks hooks;

    // Host processes by name, for the name lookups; rebuilt when older than a second.
    std::mutex names_m;
    std::unordered_map<std::string, std::vector<pid_t>> names; // pids by comm, ascending
    steady::time_point names_at{};

    std::atomic<bool> serving{false};

    // The event records: show logging's ring and the sender's queue.
    events_state ev{cfg.events, embedded, persist, sv.db};

    agent_counters ctr;                // what the metrics endpoint reports of the agent itself
    metrics_server *metrics = nullptr; // the endpoint, while it runs
    void (*metrics_stopper)(agent &) = nullptr; // set by the endpoint when it starts
};

// Who asked, with the groups that decide whether it may clear, and where its listings' snapshots
// are kept (its connection's set; null: the agent's shared one).
struct caller_info {
    peer who;
    std::vector<gid_t> groups;
    snapshot_table *snaps = nullptr;
};

// This agent's on_sup and sup_state now (the role hook's, else an active supervisor).
void agent_role_now(agent &a, uint32_t &on_sup, uint32_t &sup_state);

// A line on standard error (not for the shell's in-process agent).
void log_line(const agent &a, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A line a peer's request caused, limited per uid (peer_log.h); and the counts of what was
// dropped, said for the uids that went quiet (all of them when all is set).
void peer_log(agent &a, const caller_info &from, const char *format, ...) __attribute__((format(printf, 3, 4)));
void peer_log_flush(agent &a, bool all);

} // namespace rva
