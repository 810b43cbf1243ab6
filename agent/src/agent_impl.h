// The agent's state and its inner interfaces: what the services, the dispatcher and the server
// share.
#pragma once

#include <rvagent/agent.h>

#include "config.h"
#include "exit_log.h"
#include "sampler.h"
#include "snapshots.h"
#include "store.h"
#include "supervisor.h"

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace rva {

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
};

// Who asked, with the groups that decide whether it may clear.
struct caller_info {
    peer who;
    std::vector<gid_t> groups;
};

// Answers one request whose header was read; body_len bytes of body. Returns the reply status;
// out is the reply's body.
uint32_t handle_sysmgr(agent &a, uint32_t req_kind, const uint8_t *body, size_t body_len,
                       const caller_info &from, std::vector<uint8_t> &out);
uint32_t handle_stats(agent &a, uint32_t req_kind, std::vector<uint8_t> &out);
// The platform's own opcodes; false when the opcode is not one of them.
bool handle_platform(agent &a, uint32_t opcode, const uint8_t *body, size_t body_len,
                     uint32_t &status, std::vector<uint8_t> &out);

// Answers a whole request message with a whole reply message.
void handle_message(agent &a, const uint8_t *request, size_t len, const caller_info &from,
                    std::vector<uint8_t> &reply);

// May this caller clear the exit log? Root, or a member of the configured admin group.
bool may_clear(const agent &a, const caller_info &from);

// A line on standard error (not for the shell's in-process agent).
void log_line(const agent &a, const char *format, ...) __attribute__((format(printf, 2, 3)));

} // namespace rva
