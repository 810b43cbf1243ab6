// The processes /proc lists: all of them, a stretch of them by pid, their number; and the
// kernel's pid counters.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace rva {

// /proc as a directory, opened once for the agent's life.
int proc_dir();

// The pids of /proc, ascending.
void list_pids(std::vector<pid_t> &out);
// The pids of /proc from lo up to, not including, hi (0: no end), ascending, appended to out.
// /proc lists its processes in pid order from a position that the pid gives, so several
// threads can each read a stretch of it; where that does not hold, the stretch is read from
// the start and filtered (slower, as right). Each calling thread keeps a descriptor of its own.
void list_pids_in(pid_t lo, pid_t hi, std::vector<pid_t> &out);
// The highest pid the kernel hands out (/proc/sys/kernel/pid_max), read once.
pid_t pid_max();
// The pid this PID namespace handed out last (/proc/sys/kernel/ns_last_pid).
bool read_last_pid(pid_t &out);
// The kernel hands out pids upwards and wraps at pid_max: a process made after last_before was
// read has a higher pid unless the pids wrapped since. Whether they may have, from the last
// pids and the host's fork counts (/proc/stat "processes", threads included) then and now.
bool pids_may_have_wrapped(pid_t last_before, uint64_t forks_before, pid_t last_now, uint64_t forks_now);

// The number of processes (numeric entries of /proc): a walk of /proc, some microseconds a
// process.
uint32_t count_processes();

} // namespace rva
