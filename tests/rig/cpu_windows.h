// The CPU time of a few processes as /proc tells it, read every few milliseconds by a thread
// of its own, each reading stamped with the clock read around it, beside the run time of one
// thread of the agent (its sampler), whose bursts show when the agent read. From those, the
// range of shares that /proc gives over the window of one of the agent's readings, to judge
// the agent's shares by.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace rig {

// CLOCK_BOOTTIME in nanoseconds: the clock of the agent's readings.
int64_t boot_ns();

// A process's CPU time in nanoseconds: the run time of each of its threads now
// (/proc/PID/task/*/schedstat), summed; false when it cannot be read.
bool task_run_ns(pid_t pid, uint64_t &ns);
// The thread of process pid named name (/proc/PID/task/*/comm), or 0.
pid_t thread_named(pid_t pid, const std::string &name);

struct cpu_reading_set {
    int64_t at_ns;
    std::vector<uint64_t> cpu_ns; // one per process, in the order they were given
    uint64_t marker_ns;           // the marker thread's run time
};

// A spell of the marker thread's running: it began after `from` and ended by `to`.
struct burst {
    int64_t from, to;
};

struct share_range {
    double low = 0, high = 0;
    size_t windows = 0;
};

struct cpu_recorder {
    std::vector<pid_t> pids;
    pid_t marker_pid, marker_tid;
    std::mutex m;
    std::vector<cpu_reading_set> readings;
    bool stop = false;
    std::thread th;

    // Reads pids and the thread marker_tid of marker_pid every 5 ms.
    cpu_recorder(std::vector<pid_t> watched, pid_t marker_pid, pid_t marker_tid);
    ~cpu_recorder();
    cpu_recorder(const cpu_recorder &) = delete;
    cpu_recorder &operator=(const cpu_recorder &) = delete;

    // The readings taken so far (a copy).
    std::vector<cpu_reading_set> taken();
    // The marker's bursts so far: spells of running less than gap_ns apart are one.
    std::vector<burst> bursts(int64_t gap_ns);
    // The range of process i's shares over the windows that begin within `from` and end within
    // `to`, between readings of the set.
    share_range range(size_t i, const burst &from, const burst &to);
};

// The shares of pids (ascending, close together) in one CPU listing of every host process, by
// the agent the platform's transport points at; -1 for a pid without a row. The listing is
// asked from the first of them on, as a pager goes on after a pid.
std::vector<double> listing_shares(const std::vector<pid_t> &pids);

// How far a listing's share of process i is from what /proc gives over the window of the
// agent's reading it was taken from: the last reading that ended before the listing was asked
// (asked_ns), or one that began before it was answered (answered_ns), each over the window
// from the reading before. error is 0 within /proc's range for one of them, else the distance
// to the nearest; ranges says them ("low .. high" each).
struct share_judgement {
    double error = 0;
    size_t windows = 0;
    std::string ranges;
};
// Spells of the sampler's running closer than this are one reading (a pass preempted).
constexpr int64_t READING_GAP_NS = 300000000;
share_judgement judge_share(cpu_recorder &r, size_t i, double share, int64_t asked_ns, int64_t answered_ns);

} // namespace rig
