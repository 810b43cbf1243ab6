// Building the rows of process listings from /proc and the supervisor's view.
#pragma once

#include "agent_impl.h"
#include "records.h"

#include <vector>

namespace rva {

// Info types of the process listings.
enum info_type : uint32_t {
    INFO_PROCESSES = 0,
    INFO_NOT_RUNNING = 1,
    INFO_CPU = 2,
    INFO_CPU_SORTED = 3,
    INFO_MEMORY = 4,
    INFO_LOG = 5,
    INFO_LOG_DETAILS = 6,
    INFO_LOG_PID = 7,
};

// The running processes of a VDC for one listing, in network byte order: every host process
// for VDC 1, the managed services of the VDC (and the VG ones) for any other; by pid, or by
// 1-second share for INFO_CPU_SORTED.
void build_listing(agent &a, uint32_t type, uint32_t vdc, std::vector<proc_record> &rows);

// The managed services of a VDC that are not running, in host byte order.
void build_not_running(agent &a, uint32_t vdc, std::vector<proc_record> &rows);

} // namespace rva
