// What the other parts of the agent may use of proc/: the state the agent holds for it, the
// process listings, and the readers, sampler and snapshots whose records they handle. The rest
// of the folder is its own.
#pragma once

#include "config.h"
#include "passes.h"
#include "procfs.h"
#include "readers.h"
#include "regs_cache.h"
#include "sampler.h"
#include "snapshots.h"

#include <runview/records.h>

#include <atomic>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rva {

// What the managed services look like at one moment, for the lookups and the process records.
struct service_view {
    std::string name;
    pid_t pid; // 0: not running
    pid_t last_pid;
    uint32_t vdc, type, start_count;
    int32_t uuid;
    bool failed;
    uint64_t memory_limit_kb;
};

// The managed services as the listings see them: the supervisor's view, which the agent wires
// in (proc/ sits below supervise/, which runs them).
struct services_seen {
    std::function<std::vector<service_view>()> view;
};
inline std::vector<service_view> supervisor_view(const services_seen &s) {
    return s.view ? s.view() : std::vector<service_view>{};
}

// The listings' state: the sampler, every listing snapshot and the budgets of their memory, the
// threads that read /proc and the passes they read.
struct proc_state {
    explicit proc_state(const config &c) : cfg(c) {}
    const config &cfg;
    sampler smp;
    snapshot_store snapstore;
    reader_pool readers;
    pass_queue passes;
    std::atomic<size_t> host_rows{0}; // the rows of the last pass over every host process
    // The registers the last host listing read, for the processes that have not run since.
    regs_cache regs;
    services_seen sup;
};

// Building the rows of process listings from /proc and the supervisor's view (listing.cpp).
// What a listing reads of each process: the process table's files, the CPU tables' (the two
// forms differ only in their order) or the memory table's.
enum read_kind : uint32_t { READ_PROCESSES = 1, READ_CPU = 2, READ_MEMORY = 3 };
read_kind read_kind_of(uint32_t info_type);

// The running processes of a VDC for a new listing of info_type, in network byte order: every
// host process for VDC 1, the managed services of the VDC (and the VG ones) for any other; by
// pid, or by 1-second share for INFO_CPU_SORTED. Read in a pass that began after the call, which
// the listings that start meanwhile share (proc/passes.h), by the agent's reader threads.
rows_ptr listing_rows(proc_state &a, uint32_t info_type, uint32_t vdc);

// The rows of rows whose pid is above after (a listing that goes on in a new snapshot).
rows_ptr rows_after(const rows_ptr &rows, uint32_t after);

// The managed services of a VDC that are not running, in host byte order.
void build_not_running(proc_state &a, uint32_t vdc, std::vector<proc_info_rec> &rows);

} // namespace rva
