// The agent's limit of open files. Each reader of /proc keeps the stat files of its share of
// the host's processes open between listings, in a descriptor table of its own that the limit
// bounds: at 20,000 processes the usual soft limit of 1,024 would hold a fifth of them. The agent
// raises its soft limit at start, as far as its hard limit lets it; each service starts with the
// limit the agent was started with.
#pragma once

#include <sys/resource.h>

namespace rva {

// The soft limit raised towards FILES_WANTED (never lowered); what it was is kept on the first call.
void files_limit_raise();
// The limit as the process had it before the first raise (or now, when never raised).
rlimit files_limit_at_start();

} // namespace rva
