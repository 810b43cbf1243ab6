// Building the rows of process listings from /proc and the supervisor's view.
#pragma once

#include "agent_impl.h"

#include <runview/records.h>

#include <vector>

namespace rva {

// What a listing reads of each process: the process table's files, the CPU tables' (the two
// forms differ only in their order) or the memory table's.
enum read_kind : uint32_t { READ_PROCESSES = 1, READ_CPU = 2, READ_MEMORY = 3 };
read_kind read_kind_of(uint32_t info_type);

// The running processes of a VDC for a new listing of info_type, in network byte order: every
// host process for VDC 1, the managed services of the VDC (and the VG ones) for any other; by
// pid, or by 1-second share for INFO_CPU_SORTED. Read in a pass that began after the call, which
// the listings that start meanwhile share (proc/passes.h), by the agent's reader threads.
rows_ptr listing_rows(agent &a, uint32_t info_type, uint32_t vdc);

// The rows of rows whose pid is above after (a listing that goes on in a new snapshot).
rows_ptr rows_after(const rows_ptr &rows, uint32_t after);

// The managed services of a VDC that are not running, in host byte order.
void build_not_running(agent &a, uint32_t vdc, std::vector<proc_info_rec> &rows);

} // namespace rva
