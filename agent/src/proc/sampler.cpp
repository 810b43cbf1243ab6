// The sampler's thread and the figures it keeps.
#include "sampler.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace rva {
namespace {

constexpr auto TICK = std::chrono::seconds(1);
constexpr auto FRESH = std::chrono::milliseconds(2500);

int32_t percent_busy(const host_cpu &a, const host_cpu &b) {
    uint64_t total = 0;
    for (int i = 0; i < CPU_COUNTERS; ++i) total += b.counters[i] - a.counters[i];
    uint64_t idle = (b.counters[CPU_IDLE] - a.counters[CPU_IDLE]) +
                    (b.counters[CPU_IOWAIT] - a.counters[CPU_IOWAIT]);
    if (total == 0 || idle > total) return 0;
    return static_cast<int32_t>(std::lround(100.0 * static_cast<double>(total - idle) /
                                            static_cast<double>(total)));
}

template <size_t N> void push_back(int32_t (&a)[N], int32_t v) {
    std::memmove(a, a + 1, (N - 1) * sizeof a[0]);
    a[N - 1] = v;
}

int32_t average(int64_t sum, int n) {
    return n > 0 ? static_cast<int32_t>(std::lround(static_cast<double>(sum) / n)) : 0;
}

int64_t wall_now(const sampler &s) {
    return s.wall_clock ? s.wall_clock() : static_cast<int64_t>(std::time(nullptr));
}

// Adds one second of utilisation; the minute and hour that it finishes go into done.
void add_second(sampler &s, int32_t busy, std::vector<history_point> &done) {
    s.util[s.util_pos] = busy;
    s.util_pos = (s.util_pos + 1) % UTIL_RING;
    if (s.util_count < UTIL_RING) ++s.util_count;
    push_back(s.seconds, busy);
    int64_t now = wall_now(s);
    history_point p;
    if (graph_add_second(s.minutes, now, busy, p)) done.push_back(p);
    if (graph_add_second(s.hours, now, busy, p)) done.push_back(p);
}

int32_t recent_average(const sampler &s, int seconds) {
    int n = seconds < s.util_count ? seconds : s.util_count;
    if (n == 0) return 0;
    int64_t sum = 0;
    for (int i = 1; i <= n; ++i) sum += s.util[(s.util_pos - i + UTIL_RING) % UTIL_RING];
    return average(sum, n);
}

// Reads every process's CPU ticks; with an earlier reading, the shares of the time between.
void process_reading(sampler &s) {
    std::vector<pid_t> pids;
    list_pids(pids);
    std::unordered_map<pid_t, sampler::ticks> now_ticks;
    now_ticks.reserve(pids.size());
    for (pid_t pid : pids) {
        proc_stat st;
        if (read_proc_stat(pid, st)) now_ticks.emplace(pid, sampler::ticks{st.utime + st.stime, st.starttime});
    }
    steady::time_point at = steady::now();
    std::lock_guard<std::mutex> lock(s.m);
    if (s.have_prev_ticks) {
        double seconds = std::chrono::duration<double>(at - s.prev_ticks_at).count();
        double hz = static_cast<double>(clock_ticks());
        s.shares.clear();
        s.shares.reserve(now_ticks.size());
        for (const auto &[pid, t] : now_ticks) {
            auto it = s.prev_ticks.find(pid);
            uint64_t used = t.used;
            if (it != s.prev_ticks.end() && it->second.start == t.start) used -= it->second.used;
            else if (t.start == 0) used = 0;
            // A process born in the window counts from its start.
            s.shares[pid] = seconds > 0 ? static_cast<float>(100.0 * static_cast<double>(used) / (hz * seconds)) : 0.0f;
        }
        s.shares_at = at;
        s.have_shares = true;
    }
    s.prev_ticks.swap(now_ticks);
    s.prev_ticks_at = at;
    s.have_prev_ticks = true;
    s.cv.notify_all();
}

void run(sampler &s) {
    steady::time_point next_tick = steady::now() + TICK;
    std::unique_lock<std::mutex> lock(s.m);
    while (!s.stop) {
        steady::time_point now = steady::now();
        bool armed = now < s.cpu_wanted_until;
        if (!armed && (s.have_prev_ticks || s.have_shares)) {
            // Nobody asks for CPU tables: give the per-process figures back.
            std::unordered_map<pid_t, sampler::ticks>().swap(s.prev_ticks);
            std::unordered_map<pid_t, float>().swap(s.shares);
            s.have_prev_ticks = s.have_shares = false;
        }
        steady::time_point next_proc = armed && s.have_prev_ticks ? s.prev_ticks_at + TICK
                                                                  : steady::time_point::max();
        steady::time_point wake = next_tick < next_proc ? next_tick : next_proc;
        if (!s.kick && now < wake) {
            s.cv.wait_until(lock, wake);
            continue;
        }
        bool do_proc = s.kick || (armed && s.have_prev_ticks && now >= next_proc);
        s.kick = false;
        bool do_host = now >= next_tick;
        lock.unlock();
        if (do_host) {
            sampler_host_tick(s);
            next_tick += TICK;
            if (next_tick < now) next_tick = now + TICK;
        }
        if (do_proc) process_reading(s);
        lock.lock();
    }
}

} // namespace

void sampler_host_tick(sampler &s) {
    host_cpu cpu;
    bool have = read_host_cpu(cpu);
    uint32_t procs = count_processes();
    std::vector<history_point> done;
    {
        std::lock_guard<std::mutex> lock(s.m);
        s.procs_total = procs;
        if (have) {
            if (s.have_prev) add_second(s, percent_busy(s.prev, cpu), done);
            s.prev = cpu;
            s.have_prev = true;
        }
    }
    if (s.on_history) {
        for (const history_point &p : done) s.on_history(p);
    }
}

void sampler_add_second(sampler &s, int32_t busy) {
    std::vector<history_point> done;
    {
        std::lock_guard<std::mutex> lock(s.m);
        add_second(s, busy, done);
    }
    if (s.on_history) {
        for (const history_point &p : done) s.on_history(p);
    }
}

void sampler_start(sampler &s) {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.running) return;
    s.stop = false;
    s.running = true;
    s.th = std::thread([&s] {
        s.tid.store(gettid());
        sampler_host_tick(s);
        run(s);
    });
}

void sampler_stop(sampler &s) {
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (!s.running) return;
        s.stop = true;
        s.cv.notify_all();
    }
    s.th.join();
    std::lock_guard<std::mutex> lock(s.m);
    s.running = false;
}

bool sampler_cpu_shares(sampler &s, uint32_t idle_s, std::unordered_map<pid_t, float> &out) {
    out.clear();
    std::unique_lock<std::mutex> lock(s.m);
    steady::time_point now = steady::now();
    s.cpu_wanted_until = now + std::chrono::seconds(idle_s > 0 ? idle_s : 1);
    auto fresh = [&s] { return s.have_shares && steady::now() - s.shares_at <= FRESH; };
    if (!fresh()) {
        if (!s.running) return false;
        if (!s.have_prev_ticks || now - s.prev_ticks_at > FRESH) s.kick = true;
        s.cv.notify_all();
        s.cv.wait_until(lock, now + std::chrono::milliseconds(3500), fresh);
        if (!fresh()) return false;
    }
    out = s.shares;
    return true;
}

bool sampler_recent_shares(sampler &s, std::unordered_map<pid_t, float> &out) {
    out.clear();
    std::lock_guard<std::mutex> lock(s.m);
    if (!s.have_shares || steady::now() - s.shares_at > FRESH) return false;
    out = s.shares;
    return true;
}

utilisation sampler_utilisation(sampler &s) {
    std::lock_guard<std::mutex> lock(s.m);
    return utilisation{recent_average(s, 5), recent_average(s, 60), recent_average(s, 300),
                       s.procs_total};
}

cpu_history sampler_history(sampler &s) {
    std::lock_guard<std::mutex> lock(s.m);
    cpu_history h;
    std::memcpy(h.sec, s.seconds, sizeof h.sec);
    int64_t now = wall_now(s);
    graph_view(s.minutes, now, h.min_avg, h.min_max);
    graph_view(s.hours, now, h.hour_avg, h.hour_max);
    return h;
}

void sampler_restore(sampler &s, const std::vector<history_point> &points) {
    std::lock_guard<std::mutex> lock(s.m);
    for (const history_point &p : points) graph_place(p.scale == 0 ? s.minutes : s.hours, p.index, p.avg, p.max);
}

} // namespace rva
