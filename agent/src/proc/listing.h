// Building the rows of process listings from /proc and the supervisor's view.
#pragma once

#include "agent_impl.h"

#include <runview/records.h>

#include <vector>

namespace rva {

// The running processes of a VDC for one listing, in network byte order: every host process
// for VDC 1, the managed services of the VDC (and the VG ones) for any other; by pid, or by
// 1-second share for INFO_CPU_SORTED.
void build_listing(agent &a, uint32_t type, uint32_t vdc, std::vector<proc_info_rec> &rows);

// The managed services of a VDC that are not running, in host byte order.
void build_not_running(agent &a, uint32_t vdc, std::vector<proc_info_rec> &rows);

} // namespace rva
