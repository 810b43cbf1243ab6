// The host side of the agent's own questions: the managed services, their start, stop and
// restart, which agent answers, its kept cores and how the processes of its exit log ended. The
// shell asks them for its own commands (show services, show agent, show cores, start/stop/restart
// service) and for what it adds to the exit log's JSON; they are not part of the library's ABI.
#pragma once

#include <runview/platform.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rvp {

// One managed service, in host order (the states, policies and flags of runview/wire.h).
struct service_status {
    std::string name;
    uint32_t vdc = 0;
    uint32_t type = 0;         // a proc_type of runview/records.h
    uint32_t state = 0;        // rvw::service_state
    int32_t pid = 0;           // 0 while it is not running
    uint32_t start_count = 0;
    uint32_t restart = 0;      // rvw::service_restart
    uint32_t max_restarts = 0; // 0: no limit
    uint32_t restarts = 0;
    uint32_t uptime_s = 0;
    uint32_t restart_in_ms = 0;
    int64_t started_at = 0;    // seconds since the epoch; 0: never started
    bool has_exit = false;     // it ended at least once since the agent started
    bool exit_by_request = false;
    int32_t exit_pid = 0;
    int32_t exit_status = 0;   // the raw wait status
    int64_t exit_time = 0;
};

// Every managed service of the agent, in the configuration's order, on q_handle (RV_NO_QUEUE:
// the platform's own queue). Returns 0 or a failure code.
RV_PLATFORM_API int services_list(uint32_t q_handle, std::vector<service_status> &out);

// What a control did, and the service before and after it.
struct service_control_result {
    uint32_t outcome = 0; // rvw::service_outcome
    service_status before, after;
};

// Starts, stops or restarts (action: rvw::service_action) the named service. Returns 0 with the
// result, RVE_NOT_PERMITTED for a caller who is neither root nor of the agent's admin group,
// RVE_NOT_FOUND for no such service, or another failure code.
RV_PLATFORM_API int service_control(uint32_t q_handle, uint32_t action, const std::string &name,
                                    service_control_result &out);

// Which agent answers.
struct agent_details {
    int32_t pid = 0;
    uint32_t slot = 0;
    uint32_t on_sup = 0, sup_state = 0;
    uint32_t slot_count = 0;
    bool embedded = false; // the agent runs inside the shell
    uint32_t services = 0;
    int64_t started_at = 0;
    uint64_t uptime_ms = 0;
    std::string version;
};
RV_PLATFORM_API int agent_details_get(uint32_t q_handle, agent_details &out);

// A core file an agent keeps for a managed service that crashed.
struct core_file {
    std::string service;
    int32_t pid = 0;
    int64_t time = 0; // seconds since the epoch
    uint64_t size = 0;
    std::string path; // on that agent's host
};
// The cores kept by the agent of node (NODE_LOCAL, or a module's node address, routed by the
// local agent), oldest first, on q_handle (RV_NO_QUEUE: a queue bound for the call). Returns 0
// or a failure code.
RV_PLATFORM_API int cores_list(uint32_t q_handle, uint32_t node, std::vector<core_file> &out);

// One entry of the agent's exit log with how its process ended, which the process log records
// the library lists do not carry.
struct exit_status_entry {
    uint64_t id = 0;         // the entry's id (the hexadecimal prefix of its entry text)
    int64_t time = 0;        // when the entry was made, seconds since the epoch
    int32_t pid = 0;
    uint32_t vdc = 0;
    int32_t wait_status = 0; // the raw wait status
    std::string name;        // the service's name
};
// The exit log's entries of vdc (0: every VDC), in their order, on q_handle (RV_NO_QUEUE: the
// platform's own queue). Returns 0 or a failure code.
RV_PLATFORM_API int exit_log_list(uint32_t q_handle, uint32_t vdc, std::vector<exit_status_entry> &out);

} // namespace rvp
