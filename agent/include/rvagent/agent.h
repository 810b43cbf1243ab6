// The node agent as a library: rvagent serves it on a socket, the shell runs it in its own
// process when no agent answers.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rva {

struct agent; // opaque

// Who sent a request, as the socket's peer credentials tell (or the shell's own, in process).
struct peer {
    uid_t uid;
    gid_t gid;
    pid_t pid;
};

// Loads the TOML configuration (empty path: every setting at its default). Null on error, with
// the reason in err.
agent *agent_create(const std::string &config_path, std::string &err);
// The in-process agent of the shell: this host as a one-slot chassis, VDC 1 only, no managed
// services, nothing kept on disk.
agent *agent_create_embedded(std::string &err);
// Where the state (exit log, log files, history) is kept, overriding the configuration; call
// before agent_start. "-" keeps nothing on disk.
void agent_set_state_dir(agent *a, const std::string &dir);
// The socket path the configuration names (empty when it names none).
std::string agent_socket_path(const agent *a);
// Starts the sampler (and, when configured, the supervised services), after taking the state
// directory: made 0700 or checked like the socket's folder, and locked (rvagent.lock), so that
// a second agent on the same state directory starts nothing. False with the reason in err.
bool agent_start(agent *a, std::string &err);
// Answers one request message with one reply message; never throws.
void agent_handle(agent *a, const uint8_t *request, size_t len, const peer &from,
                  std::vector<uint8_t> &reply);
// Takes the socket before anything starts (call it before agent_start): its folder made (0755
// for root, 0700 for a user) or checked (owned by this user or root, written by nobody else), the
// lock file beside it (PATH.lock) taken, so that a second agent on the same socket stops here,
// a stale socket file removed, the listener bound. An empty path: the configuration's, else the
// platform's default. False with the reason in err.
bool agent_listen(agent *a, const std::string &socket_path, std::string &err);
// Called once, when the socket listens (rvagent tells the service manager it is ready).
using ready_fn = void (*)(const std::string &socket_path, void *user);
// Serves the socket (taking it first when agent_listen was not called) until *stop becomes
// non-zero; returns 0, or 1 after logging why it could not.
int agent_serve(agent *a, const std::string &socket_path, volatile std::sig_atomic_t *stop,
                ready_fn on_ready = nullptr, void *user = nullptr);
// Starts the metrics endpoint of the configuration's [metrics] (nothing when it sets no listen
// address): call once the chassis is attached, so that the first scrape sees it. version and
// revision go into runview_agent_info. False with the reason in err.
bool agent_metrics_start(agent *a, const std::string &version, const std::string &revision,
                         std::string &err);
// Stops the endpoint (agent_stop does too); call before the chassis is detached.
void agent_metrics_stop(agent *a);
// The port the metrics endpoint listens on; 0 when it does not run.
uint16_t agent_metrics_port(const agent *a);
// Starts the thread that stores the agent's event records and sends them to the journal and
// syslog ([events]); call after agent_start. Events of the services' first starts wait in its
// queue until then. False with the reason in err.
bool agent_events_start(agent *a, std::string &err);
void agent_stop(agent *a);
void agent_destroy(agent *a);

// Remote exchanges: where requests for another node go (the chassis router). Returns 0 with the
// module's whole reply message, or a failure code of runview/rv_errors.h.
using route_fn = int (*)(void *user, uint32_t node, const uint8_t *request, size_t len,
                         std::vector<uint8_t> &reply);
void agent_set_router(agent *a, route_fn fn, void *user);

// The module directory: fills count 16-byte entries (slot s at s - 1); returns 0 or a code.
using directory_fn = int (*)(void *user, uint8_t *entries, uint32_t count);
void agent_set_directory(agent *a, directory_fn fn, void *user, uint32_t slot_count, int vchassis);

// Which role this agent has in its chassis, as the role request answers it: on_sup 1 for a
// supervisor (sup_state 1 active, 2 standby), on_sup 0 and sup_state 0 for a module. Asked at
// every role request, since a standby becomes active. Without a hook the agent is the active
// supervisor of its own one-node chassis.
using role_fn = void (*)(void *user, uint32_t *on_sup, uint32_t *sup_state);
void agent_set_role(agent *a, role_fn fn, void *user);

// What the chassis tells the agent's event records: a module lost (reason: why) or back, and
// this supervisor becoming the active or the standby one of its pair (reason: the leases).
enum chassis_event { CHASSIS_MODULE_LOST, CHASSIS_MODULE_BACK, CHASSIS_NOW_ACTIVE, CHASSIS_NOW_STANDBY };
void agent_chassis_event(agent *a, chassis_event what, uint32_t slot, const std::string &reason);
// A peer the chassis refused (a supervisor's key a module does not admit): address and why.
void agent_refusal_event(agent *a, const std::string &address, const std::string &reason);

} // namespace rva
