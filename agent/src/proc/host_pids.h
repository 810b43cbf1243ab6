// The pids a listing of every host process reads, without a walk of the whole of /proc each
// time (a sixth of such a listing's cost at 20,000 processes). The kernel hands out pids upwards
// until it wraps: a process made after a listing began has a pid above the one handed out last
// before it. So a listing reads the processes of the last one (those that ended fail their
// read and drop out) and the stretch of /proc above the last pid of a listing at least
// LOOK_BACK older than that one, which also finds a process whose fork was under way (its pid
// handed out, not yet in /proc) while the last one walked. The whole of /proc is read when the
// pids may have wrapped, when there is no such older listing, and once a minute.
//
// The memory is of /proc as this process sees it, shared by every agent in the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace rva {

// When a listing began, with the kernel's counters then.
struct host_pids_stamp {
    std::chrono::steady_clock::time_point at{};
    pid_t last_pid = 0;
    uint64_t forks = 0;
    bool known = false; // both counters could be read
    bool whole = false; // the whole of /proc was read
};

// The pids a host listing begun now reads, ascending (some may have ended), and its stamp.
void host_pids_now(std::vector<pid_t> &out, host_pids_stamp &stamp);
// The pids that listing found alive (ascending), for the next one.
void host_pids_keep(const std::vector<pid_t> &alive, const host_pids_stamp &stamp);

} // namespace rva
