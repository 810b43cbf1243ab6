// What the other parts of the agent may use of supervise/: the state the agent holds for it (the
// supervisor of the managed services, the SQLite store, the exit log) and the calls on them,
// the kept cores among them. The rest of the folder is its own.
#pragma once

#include "cores.h"
#include "exit_log.h"
#include "store.h"
#include "supervisor.h"

namespace rva {

struct supervise_state {
    supervisor sup;
    store db;
    exit_log log;
};

} // namespace rva
