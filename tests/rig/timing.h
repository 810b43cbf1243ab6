// Timing for the benchmarks: a command run with its output counted and its wall and CPU time,
// medians and percentiles, and what a running process has spent of the CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rig {

struct timed_run {
    double ms = 0;     // wall time from spawn to reaped
    double cpu_ms = 0; // the child's user + system time
    size_t lines = 0;  // lines it wrote on its standard output
    int status = -1;   // exit status, or 128 + signal; -1 when it could not be started
    bool ok() const { return status == 0; }
};

// Spawns argv (looked up in PATH when it has no '/') with its standard output into a pipe and
// its input and errors on /dev/null, counts the lines it writes, reaps it.
timed_run timed(const std::vector<std::string> &argv);

// The median (0 for none), and the p-th percentile (0..1) of values sorted already.
double median(std::vector<double> v);
double percentile(const std::vector<double> &sorted, double p);

// User + system clock ticks a process has used (/proc/PID/stat), 0 when it cannot be read; and
// ticks in milliseconds.
uint64_t process_ticks(pid_t pid);
double ticks_ms(uint64_t ticks);

// The share of one core the process uses over the next seconds (sleeps that long).
double cpu_percent(pid_t pid, int seconds);

} // namespace rig
