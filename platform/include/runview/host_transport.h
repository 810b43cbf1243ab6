// The host side of the transport: how a program that runs handlers (the shell) points the
// platform at its agent, or at an agent running in its own process. Not part of the library's ABI.
#pragma once

#include <runview/platform.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rvp {

// Path of the local agent's socket; by default the one of runview/agent_socket.h.
RV_PLATFORM_API std::string default_socket_path();
RV_PLATFORM_API void transport_set_socket_path(const std::string &path);
RV_PLATFORM_API std::string transport_socket_path();

// Deadline of every exchange, in milliseconds.
RV_PLATFORM_API void transport_set_deadline_ms(int ms);

// An agent in the caller's own process: every exchange goes to this function instead of the
// socket. request is one whole request message; reply receives one whole reply message.
// Returns 0, or a failure code (runview/rv_errors.h) when no reply could be made.
using embedded_exchange_fn = int (*)(const uint8_t *request, size_t len, std::vector<uint8_t> &reply,
                                     void *user);
RV_PLATFORM_API void transport_set_embedded(embedded_exchange_fn fn, void *user);

// 0 when an agent answers at the socket within timeout_ms, else a failure code.
RV_PLATFORM_API int transport_probe(int timeout_ms);

// Which agent answers at the socket, or why none does.
struct agent_probe {
    int rc = 0;        // 0: an agent answered a ping; else RVE_NO_AGENT, RVE_UNTRUSTED, RVE_BUSY, ...
    bool none = false; // no agent there at all: no socket, or a stale one in a trusted folder
    pid_t pid = 0;     // the agent's process and user (SO_PEERCRED), once connected
    uid_t uid = 0;
    std::string why;   // a failure as a sentence naming the socket
};
RV_PLATFORM_API agent_probe transport_probe_agent(int timeout_ms);

// Why this thread's last connection to the agent was not made ("" before any failure): "no agent
// at PATH (no socket there)", "not trusting the agent: /tmp/x may be written by others (mode 0777)".
RV_PLATFORM_API std::string transport_last_refusal();

// What the shell needs to know of the agent it talks to.
struct agent_role {
    uint32_t on_sup;    // 1 when the agent is a supervisor
    uint32_t sup_state; // 1 active supervisor, 2 standby, 0 not a supervisor
    uint32_t slot;      // the agent's own slot
};
RV_PLATFORM_API int transport_get_role(agent_role *role);

// The platform's own exchanges (those of the client functions that take no queue, and the role
// above) go over the caller's bound queue q instead of a connection of their own, so that a
// program holding one queue holds one connection; RV_NO_QUEUE (or q unbound) goes back to the
// platform's own queue.
RV_PLATFORM_API void transport_share_queue(uint32_t q);

// What went wrong in the exchanges of this process since the last reset: exchanges that got no
// valid reply (no agent, the deadline, a closed connection, an I/O error, a malformed reply), a
// listing that ended on a failure after its first record or at the bound of its rows, a module's
// listing that ended on any failure, and replies in which the agent refused the request
// (RVE_NOT_PERMITTED). The handlers end quietly after such a failure; the shell reads this to
// tell the operator that the output is incomplete or why a request was refused.
// A module whose exchanges failed: the first failure of each slot, so that the shell can say
// once per module what went wrong.
struct module_fault {
    uint32_t slot = 0;
    int code = 0;  // the failure code (syserr2str names it)
    int errnum = 0; // the errno the platform set for it (ETIMEDOUT, EACCES, ...)
};
constexpr uint32_t MODULE_FAULTS_MAX = 16;
struct exchange_faults {
    uint32_t failed = 0;
    int last_failure = 0;  // the code of the last failed exchange (syserr2str names it)
    uint32_t last_node = 0; // the node it was for (NODE_LOCAL, or a module's node address)
    uint32_t refused = 0;
    int last_refusal = 0;  // the agent's status in the last refusal
    uint32_t module_count = 0; // modules with a failure, the first MODULE_FAULTS_MAX of them below
    module_fault modules[MODULE_FAULTS_MAX];
};
RV_PLATFORM_API exchange_faults transport_faults();
// The reset also starts the count of rows listed (below) anew.
RV_PLATFORM_API void transport_faults_reset();

// The rows the listings of this process may hold since the last reset (a program that runs one
// command a process, as the shell does, bounds each command's): the row after the last one fails
// as RVE_LISTING_BOUND, counted in the faults above, whatever the agent or module answers.
// 0, the default: no bound.
RV_PLATFORM_API void transport_set_listing_max_rows(uint32_t rows);
RV_PLATFORM_API uint32_t transport_listing_max_rows();

// The CPU history that the last pfm_misc_get_cpu_util of this process delivered, so that a
// program can show the figures a handler drew. false when none was delivered since the start.
struct cpu_history_figures {
    int32_t sec_avg[60];
    int32_t min_avg[60];
    int32_t min_max[60];
    int32_t hour_avg[72];
    int32_t hour_max[72];
};
RV_PLATFORM_API bool last_cpu_history(cpu_history_figures &out);

// The VDC the shell runs its commands in (what sysmgrcmn_vdc_id_get answers); default 1.
RV_PLATFORM_API void set_current_vdc(uint32_t vdc);

} // namespace rvp
