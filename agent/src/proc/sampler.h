// The sampler: one tick a second for the host's counters (utilisation averages and the CPU
// history), and, only while CPU tables are being asked for, a per-process reading a second
// apart that gives each process's share of the last second.
#pragma once

#include "procfs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace rva {

using steady = std::chrono::steady_clock;

constexpr int HIST_SECONDS = 60;
constexpr int HIST_MINUTES = 60;
constexpr int HIST_HOURS = 72;
constexpr int UTIL_RING = 300; // five minutes of per-second utilisation

// The CPU history in percent, oldest first, newest last.
struct cpu_history {
    int32_t sec[HIST_SECONDS];
    int32_t min_avg[HIST_MINUTES];
    int32_t min_max[HIST_MINUTES];
    int32_t hour_avg[HIST_HOURS];
    int32_t hour_max[HIST_HOURS];
};

// One finished minute (scale 0) or hour (scale 1) of history, for the store.
struct history_point {
    int scale;
    int64_t index; // minutes or hours since the epoch
    int32_t avg, max;
};

struct sampler {
    std::mutex m;
    std::condition_variable cv;
    std::thread th;
    bool running = false;
    bool stop = false;
    bool kick = false;
    std::atomic<pid_t> tid{0}; // the thread's id, whose CPU time the metrics report

    // host
    host_cpu prev{};
    bool have_prev = false;
    int32_t util[UTIL_RING] = {};
    int util_count = 0, util_pos = 0;
    cpu_history hist{};
    int64_t minute_sum = 0;
    int minute_n = 0;
    int32_t minute_max = 0;
    int64_t hour_sum = 0;
    int hour_n = 0;
    int32_t hour_max = 0;
    uint32_t procs_total = 0;

    // per process
    steady::time_point cpu_wanted_until{};
    struct ticks {
        uint64_t used;  // utime + stime
        uint64_t start; // tells a reused pid apart
    };
    std::unordered_map<pid_t, ticks> prev_ticks;
    steady::time_point prev_ticks_at{};
    bool have_prev_ticks = false;
    std::unordered_map<pid_t, float> shares; // percent of one CPU
    steady::time_point shares_at{};
    bool have_shares = false;

    // Called, outside the lock, for every finished minute and hour.
    std::function<void(const history_point &)> on_history;
};

void sampler_start(sampler &s);
void sampler_stop(sampler &s);

// One tick of the host counters, as the thread makes it every second (also for tests).
void sampler_host_tick(sampler &s);

// The per-process shares of a window that ended at most 2.5 s ago, waiting (at most about
// 3.5 s) for one when per-process sampling was off; keeps it on for idle_s more seconds.
// False when none could be had; out is then empty.
bool sampler_cpu_shares(sampler &s, uint32_t idle_s, std::unordered_map<pid_t, float> &out);
// The shares when a recent window exists, without waiting or turning sampling on.
bool sampler_recent_shares(sampler &s, std::unordered_map<pid_t, float> &out);

struct utilisation {
    int32_t util_5s, util_1m, util_5m;
    uint32_t procs_total;
};
utilisation sampler_utilisation(sampler &s);
cpu_history sampler_history(sampler &s);
// Loads minutes and hours kept from an earlier run (oldest first).
void sampler_restore(sampler &s, const std::vector<history_point> &points);

} // namespace rva
