// The sampler: one tick a second for the host's counters (utilisation averages and the CPU
// history) and, only while CPU tables are being asked for, in the same tick every process's CPU
// time, which gives each process's share of the last second.
#pragma once

#include "cpu_window.h"
#include "history.h"
#include "procfs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace rva {

using steady = std::chrono::steady_clock;

constexpr int UTIL_RING = 300; // five minutes of per-second utilisation
constexpr const char *SAMPLER_THREAD_NAME = "rvagent-sampler"; // at most 15 characters

// The CPU history in percent, oldest first, newest last; the minutes and hours end with the one
// before the current.
struct cpu_history {
    int32_t sec[HIST_SECONDS];
    int32_t min_avg[HIST_MINUTES];
    int32_t min_max[HIST_MINUTES];
    int32_t hour_avg[HIST_HOURS];
    int32_t hour_max[HIST_HOURS];
};

// The 1-second shares of one window, in percent of one CPU: pids ascending, each with its share.
struct share_table {
    std::vector<pid_t> pids;
    std::vector<float> shares;
};
using shares_ptr = std::shared_ptr<const share_table>;
// A process's share in t; 0 for a process t does not have.
float share_of(const share_table &t, pid_t pid);

struct sampler {
    std::mutex m;
    std::condition_variable cv;
    std::thread th;
    bool running = false;
    bool stop = false;
    bool kick = false;
    bool end_window = false; // a CPU table ends the window it began, without the second's wait
    std::atomic<pid_t> tid{0}; // the thread's id, whose CPU time the metrics report

    // host
    host_cpu prev{};
    int64_t prev_at_ns = 0; // when prev was read (CLOCK_BOOTTIME)
    bool have_prev = false;
    int32_t util[UTIL_RING] = {};
    int util_count = 0, util_pos = 0;
    int32_t seconds[HIST_SECONDS] = {};
    period_graph minutes = minute_graph();
    period_graph hours = hour_graph();
    // Seconds since the epoch; a test sets its own clock here before the sampler starts.
    std::function<int64_t()> wall_clock;

    // Per process, only while CPU tables are asked for: every process known at the last tick
    // (pids ascending) and its CPU time then, each read with its own clock. New processes are found from the pid the kernel
    // handed out last, in the stretch of /proc after the one it handed out before; the whole of
    // /proc is read only when the pids wrapped.
    steady::time_point cpu_wanted_until{};
    std::vector<pid_t> known;
    std::vector<cpu_reading> known_cpu;
    pid_t last_pid = 0;
    uint64_t last_forks = 0;
    steady::time_point known_at{}; // when the last reading began
    bool have_known = false;
    shares_ptr shares;
    steady::time_point shares_at{};

    // The process count of the statistics request: the last one counted (at the start, then by
    // the thread when a request found it stale, by each per-process reading, or by a pass that
    // read every process). A request takes it as it is, without the lock, never waits for /proc
    // and never wakes the thread: it leaves count_wanted for the thread's next tick, so that the
    // count never runs ahead of the answer that asked for it.
    uint32_t counted = 0;
    steady::time_point counted_at{};
    std::atomic<uint32_t> count_now{0};
    std::atomic<int64_t> count_at_ns{0};  // when count_now was counted (steady clock; 0: never)
    std::atomic<int64_t> count_took_ns{0}; // what the thread's last count cost
    std::atomic<bool> count_wanted{false};
    std::atomic<bool> thread_up{false};   // the thread runs and counts when asked
    std::mutex count_m; // one count at a time where no thread counts (a sampler not started)
    // The utilisation averages (5 s, 1 min, 5 min, a byte each), as the last second left them.
    std::atomic<uint32_t> util_now{0};

    // Called, outside the lock, for every finished minute and hour; and with the open minute
    // and hour once they hold OPEN_SAVE_SECONDS seconds that on_open has not been given.
    std::function<void(const history_point &)> on_history;
    std::function<void(const std::vector<open_period> &)> on_open;
    int unsaved_seconds = 0;
};

// How many seconds of the open minute and hour an agent killed without warning may lose.
constexpr int OPEN_SAVE_SECONDS = 5;

void sampler_start(sampler &s);
void sampler_stop(sampler &s);

// One tick of the host counters, as the thread makes it every second (also for tests).
void sampler_host_tick(sampler &s);
// One second of utilisation (percent busy) into the averages and the history, as a tick adds
// it; the finished minutes and hours go to on_history (also for tests, with their own clock).
void sampler_add_second(sampler &s, int32_t busy);

// Keeps per-process sampling on for idle_s more seconds; when it was off, the thread reads
// every process at once, which begins the window of about a second. Never waits: a CPU table
// asks before it reads its rows, so that its reading and the window's second go on together.
void sampler_want_cpu_shares(sampler &s, uint32_t idle_s);
// The per-process shares of a window that ended at most 2.5 s ago. When per-process sampling
// was off (see sampler_want_cpu_shares), the window that began for this table: ended now, or
// when it is 0.1 s long if sooner, rather than after a second. Waits until `until` at most;
// false when no shares could be had by then (out is then null).
bool sampler_cpu_shares(sampler &s, uint32_t idle_s, shares_ptr &out, steady::time_point until);

struct utilisation {
    int32_t util_5s, util_1m, util_5m;
};
// As the last second left them: two loads, no lock.
utilisation sampler_utilisation(sampler &s);
// The number of processes, without waiting for /proc and without a lock: the per-process
// sampling's own count when it runs, else the last count. A count older than max_age (the
// statistics request's second; a scrape takes an older one, so that scraping every second
// does not walk /proc every second) and than 100 times what it cost is still the answer, and
// the thread counts again at its next tick; the idle agent counts nothing. Counted now only
// when there is none yet, or no thread runs.
uint32_t sampler_process_count(sampler &s, steady::duration max_age = std::chrono::seconds(1));
// A count of every process that a reading made anyway (a listing of every host process).
void sampler_note_process_count(sampler &s, uint32_t n, steady::time_point at);
cpu_history sampler_history(sampler &s);
// Loads minutes and hours kept from an earlier run, each into the place of its index, and the
// minute and hour it was collecting when it stopped (graph_resume): the current ones go on,
// those the clock has left are finished and given back, for the store to keep as finished.
std::vector<history_point> sampler_restore(sampler &s, const std::vector<history_point> &points,
                                           const std::vector<open_period> &open = {});
// The minute and hour being collected (those that have a second yet), as on_open gets them:
// for the store when the agent stops.
std::vector<open_period> sampler_open_periods(sampler &s);

} // namespace rva
