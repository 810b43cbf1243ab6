// A process's CPU time read together with the moment it was read, and its share of the CPU
// over the time between two such readings. Each process's window is its own: a pass over /proc
// that is long (tens of thousands of processes) or preempted (a host under load) moves the
// moment of each reading, and a clock taken once for the whole pass would stretch or shrink
// every window by however late its process was read.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace rva {

struct cpu_reading {
    uint64_t cpu_ns; // the whole process's CPU time: every thread, those that ended included
    int64_t at_ns;   // when it was read, on CLOCK_BOOTTIME (the clock of stat's start time)
};

int64_t boot_clock_ns();

// pid's CPU time between two readings of the clock, stamped at their middle; read again (a
// few times at most) when the thread was held up between them long enough to blur the
// moment. False when the process is gone.
bool read_cpu_reading(pid_t pid, cpu_reading &out);

// When pid started (CLOCK_BOOTTIME ns, to the clock tick), from its stat; false when gone.
bool read_start_ns(pid_t pid, int64_t &out);

// The share in per cent of one CPU between an earlier and a later reading of one process.
float share_between(const cpu_reading &before, const cpu_reading &now);
// The share of a process without an earlier reading: its CPU time over the time since it
// started (its start is rounded down to a clock tick, so this never reads high).
float share_since_start(int64_t start_ns, const cpu_reading &now);

// A share as shown: never above 100 % for each thread the process has. The kernel adds a
// running thread's time at its scheduler ticks, so two readings may each lag by up to a tick a
// thread and a fully busy process read a little over.
float capped_share(float share, uint32_t threads);

} // namespace rva
