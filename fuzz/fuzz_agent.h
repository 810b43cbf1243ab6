// The agent the agent-side targets run: the embedded one (nothing on disk, no sampler thread, so
// a run depends on its input and on /proc alone), with two more VDCs and an admin group so that
// every check has both outcomes, managed services in every state under a supervisor that is not
// running (listed, never started or signalled), and an exit log that every run starts from.
#pragma once

#include "agent_impl.h"

namespace fz {

constexpr gid_t ADMIN_GID = 4242;

// A new agent as above; fails the run when it cannot be made.
rva::agent *make_agent();
// The exit log as every run starts with it: entries in two VDCs, two of one pid, one whose name
// fills the entry text, one with a long log-file path.
void fill_exit_log(rva::agent &a);
size_t exit_log_size(rva::agent &a);

} // namespace fz
