// What the agent keeps on disk for itself: its state directory, made or checked before anything
// is written there, and the locks that make it one agent per state directory and per socket.
#pragma once

#include "config.h"

#include <chrono>
#include <string>

namespace rva {

// Takes the lock file at path (made 0600 when missing, never through a symbolic link) with
// flock; what says what its holder does ("serves /run/runview/rvagent.sock"). A lock whose agent
// is gone is waited for a moment (children of a killed agent may hold it until they exec). The
// lock's fd, or -1 with the reason in err ("another rvagent (pid 123) serves ...").
int take_lock(const std::string &path, const std::string &what, std::string &err);

// The state directory: its missing parents made 0755, itself 0700 (0750 with the admin group as
// its group when one is configured, so that the group may read the log files); then it and every
// folder above it checked: owned by this user or root, written by nobody else; then its lock
// taken and the store's file checked (a regular file, not a link, when it is there). The lock's
// fd, or -1 with the reason in err.
int open_state_dir(const std::string &dir, const config &cfg, std::string &err);

// The services lock of the state directory (services.lock, flock): taken before any service
// starts and handed to each service's keeper, which holds it until the service's whole tree is
// gone. So an agent started after another one died waits here (up to wait) until the last of
// the dead agent's services has ended: never two copies of one service. The lock's fd (waited
// says whether it had to wait), or -1 with the reason in err.
int take_services_lock(const std::string &state_dir, std::chrono::milliseconds wait, bool &waited,
                       std::string &err);

} // namespace rva
