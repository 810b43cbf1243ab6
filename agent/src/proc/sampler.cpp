// The sampler's thread and the figures it keeps.
#include "sampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace rva {
namespace {

constexpr auto TICK = std::chrono::seconds(1);
constexpr auto FRESH = std::chrono::milliseconds(2500);
// The first window after a quiet spell is a second long, as every share of a CPU table is a
// share of the last second; it begins when the table is asked for, so that reading the rows
// goes on within it rather than after it, and ends then rather than at the next tick.
constexpr auto SHORTEST_WINDOW = std::chrono::milliseconds(1000);
// A count of /proc is made again once the last one is this many times its own cost old (1 % of
// a core): every second on a small host, every 2.5 s at 20,000 processes.
constexpr int COUNT_EVERY_COST = 100;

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

// A count made at at, unless a later one is kept already (lock held).
void store_count(sampler &s, uint32_t n, steady::time_point at) {
    if (at > s.counted_at) {
        s.counted = n;
        s.counted_at = at;
        s.count_now.store(n, std::memory_order_relaxed);
        s.count_at_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count(),
                            std::memory_order_release);
    }
}

int32_t recent_average(const sampler &s, int seconds);

// Adds one second of utilisation, the one at now; the minute and hour that it finishes go
// into done (lock held).
void add_second(sampler &s, int32_t busy, int64_t now, std::vector<history_point> &done) {
    s.util[s.util_pos] = busy;
    s.util_pos = (s.util_pos + 1) % UTIL_RING;
    if (s.util_count < UTIL_RING) ++s.util_count;
    push_back(s.seconds, busy);
    auto byte = [](int32_t v) { return static_cast<uint32_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
    s.util_now.store(byte(recent_average(s, 5)) | byte(recent_average(s, 60)) << 8 | byte(recent_average(s, 300)) << 16,
                     std::memory_order_relaxed);
    history_point p;
    if (graph_add_second(s.minutes, now, busy, p)) done.push_back(p);
    if (graph_add_second(s.hours, now, busy, p)) done.push_back(p);
    ++s.unsaved_seconds;
}

std::vector<open_period> open_periods(const sampler &s) {
    std::vector<open_period> out;
    open_period p;
    if (graph_open_period(s.minutes, p)) out.push_back(p);
    if (graph_open_period(s.hours, p)) out.push_back(p);
    return out;
}

// What a tick hands over once the lock is let go: the finished periods, then (every
// OPEN_SAVE_SECONDS seconds) the open ones, so that the store has the finished one before the
// open one that follows it.
struct handover {
    std::vector<history_point> done;
    std::vector<open_period> open;
};

void take_open_if_due(sampler &s, handover &h) {
    if (!s.on_open || s.unsaved_seconds < OPEN_SAVE_SECONDS) return;
    h.open = open_periods(s);
    s.unsaved_seconds = 0;
}

void hand_over(sampler &s, const handover &h) {
    if (s.on_history) {
        for (const history_point &p : h.done) s.on_history(p);
    }
    if (s.on_open && !h.open.empty()) s.on_open(h.open);
}

// How many seconds a host window covers, by the clock read beside each reading of /proc/stat:
// a tick held up (a loaded host, a long pass) covers the seconds it was late, each of which
// gets the window's utilisation; a longer stall stays a gap and counts once.
constexpr int64_t MAX_FILLED_SECONDS = 5;

int64_t seconds_covered(int64_t from_ns, int64_t to_ns) {
    int64_t n = (to_ns - from_ns + 500000000) / 1000000000;
    return n >= 1 && n <= MAX_FILLED_SECONDS ? n : 1;
}

int32_t recent_average(const sampler &s, int seconds) {
    int n = seconds < s.util_count ? seconds : s.util_count;
    if (n == 0) return 0;
    int64_t sum = 0;
    for (int i = 1; i <= n; ++i) sum += s.util[(s.util_pos - i + UTIL_RING) % UTIL_RING];
    return average(sum, n);
}

// The host tick with counters already read at at_ns (null: none could be).
void sampler_host_tick_with(sampler &s, const host_cpu *cpu, int64_t at_ns) {
    handover h;
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (cpu != nullptr) {
            if (s.have_prev) {
                int32_t busy = percent_busy(s.prev, *cpu);
                int64_t n = seconds_covered(s.prev_at_ns, at_ns), now = wall_now(s);
                for (int64_t i = n - 1; i >= 0; --i) add_second(s, busy, now - i, h.done);
            }
            s.prev = *cpu;
            s.prev_at_ns = at_ns;
            s.have_prev = true;
        }
        take_open_if_due(s, h);
    }
    hand_over(s, h);
}

// The pids that may have appeared since the last reading: the stretch of /proc after the pid
// handed out last then, up to the one handed out last now. The whole of /proc when the pids may
// have wrapped meanwhile (the fork count says how many could have been handed out). False when
// the whole was read.
bool new_pids(const sampler &s, pid_t last, uint64_t forks, std::vector<pid_t> &out) {
    out.clear();
    if (!s.have_known || pids_may_have_wrapped(s.last_pid, s.last_forks, last, forks)) {
        list_pids(out);
        return false;
    }
    if (last > s.last_pid) list_pids_in(s.last_pid + 1, last + 1, out);
    return true;
}

// Every process's CPU time; with an earlier reading, each one's share of the time between.
// Runs in the sampler's tick, without its lock (only this thread changes the known set).
void process_reading(sampler &s, const host_cpu &cpu) {
    pid_t last = 0;
    bool have_last = read_last_pid(last);
    std::vector<pid_t> fresh;
    bool incremental = have_last && new_pids(s, last, cpu.forks, fresh);
    if (!have_last) list_pids(fresh);
    // The processes to read: the known ones and the new ones (a whole reading replaces them),
    // each with its reading of the last pass (cpu_ns NOT_KNOWN: none).
    std::vector<pid_t> pids;
    std::vector<cpu_reading> before;
    constexpr uint64_t NOT_KNOWN = UINT64_MAX;
    const cpu_reading none{NOT_KNOWN, 0};
    if (incremental) {
        pids.reserve(s.known.size() + fresh.size());
        before.reserve(s.known.size() + fresh.size());
        size_t i = 0, j = 0;
        while (i < s.known.size() || j < fresh.size()) {
            if (j == fresh.size() || (i < s.known.size() && s.known[i] < fresh[j])) {
                pids.push_back(s.known[i]);
                before.push_back(s.known_cpu[i++]);
            } else if (i == s.known.size() || fresh[j] < s.known[i]) {
                pids.push_back(fresh[j++]);
                before.push_back(none);
            } else {
                pids.push_back(s.known[i]);
                before.push_back(s.known_cpu[i++]);
                ++j;
            }
        }
    } else {
        pids = std::move(fresh);
        before.assign(pids.size(), none);
        size_t i = 0;
        for (size_t k = 0; k < pids.size(); ++k) {
            while (i < s.known.size() && s.known[i] < pids[k]) ++i;
            if (s.have_known && i < s.known.size() && s.known[i] == pids[k]) before[k] = s.known_cpu[i];
        }
    }
    std::vector<pid_t> alive;
    std::vector<cpu_reading> alive_cpu;
    alive.reserve(pids.size());
    alive_cpu.reserve(pids.size());
    auto table = std::make_shared<share_table>();
    bool window = s.have_known;
    steady::time_point at = steady::now();
    if (window) {
        table->pids.reserve(pids.size());
        table->shares.reserve(pids.size());
    }
    for (size_t k = 0; k < pids.size(); ++k) {
        cpu_reading now{};
        if (!read_cpu_reading(pids[k], now)) continue; // ended
        alive.push_back(pids[k]);
        alive_cpu.push_back(now);
        if (!window) continue;
        // Each share is over its own process's window, between its two readings. A process
        // new since the last reading counts from its start; so does one whose time went back
        // (its pid was reused).
        float share = 0.0f;
        int64_t start = 0;
        if (before[k].cpu_ns != NOT_KNOWN && now.cpu_ns >= before[k].cpu_ns) share = share_between(before[k], now);
        else if (read_start_ns(pids[k], start)) share = share_since_start(start, now);
        table->pids.push_back(pids[k]);
        table->shares.push_back(share);
    }
    std::lock_guard<std::mutex> lock(s.m);
    s.known.swap(alive);
    s.known_cpu.swap(alive_cpu);
    s.known_at = at;
    s.last_pid = have_last ? last : 0;
    s.last_forks = cpu.forks;
    if (window) {
        s.shares = std::move(table);
        s.shares_at = at;
    }
    s.have_known = true; // without the last pid every reading reads the whole of /proc
    store_count(s, static_cast<uint32_t>(s.known.size()), at);
    s.cv.notify_all();
}

// Counts /proc for the statistics request, when one found the count stale (lock held; released
// while counting).
void count_if_wanted(sampler &s, std::unique_lock<std::mutex> &lock) {
    if (!s.count_wanted.exchange(false)) return;
    lock.unlock();
    steady::time_point at = steady::now();
    uint32_t n = count_processes();
    steady::duration took = steady::now() - at;
    lock.lock();
    s.count_took_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
    store_count(s, n, at);
}

void drop_process_figures(sampler &s) {
    std::vector<pid_t>().swap(s.known);
    std::vector<cpu_reading>().swap(s.known_cpu);
    s.shares.reset();
    s.have_known = false;
}

// One tick: the host's counters, and every process's CPU time when do_proc.
void tick(sampler &s, bool do_host, bool do_proc) {
    host_cpu cpu{};
    bool have = read_host_cpu(cpu);
    int64_t at = boot_clock_ns();
    if (do_host) sampler_host_tick_with(s, have ? &cpu : nullptr, at);
    if (do_proc) process_reading(s, cpu);
}

void run(sampler &s) {
    steady::time_point next_tick = steady::now() + TICK;
    std::unique_lock<std::mutex> lock(s.m);
    while (!s.stop) {
        count_if_wanted(s, lock);
        steady::time_point now = steady::now();
        bool armed = now < s.cpu_wanted_until;
        if (!armed && (s.have_known || s.shares != nullptr)) drop_process_figures(s);
        if (!s.kick && !s.end_window && now < next_tick) {
            s.cv.wait_until(lock, next_tick);
            continue;
        }
        // A CPU table after a quiet spell: every process's time now, and the tick moves so that
        // the next one, a second later, gives the window (one reading of /proc a second). The
        // table that began it ends that first window early (end_window): the processes are
        // read again at once, and the tick stays where it is.
        bool kicked = s.kick && now < next_tick;
        bool ending = !kicked && s.end_window && now < next_tick;
        s.kick = s.end_window = false;
        lock.unlock();
        tick(s, !kicked && !ending, armed || kicked || ending);
        if (kicked) next_tick = now + TICK;
        else if (!ending) next_tick += TICK;
        if (next_tick < now) next_tick = now + TICK;
        lock.lock();
    }
}

} // namespace

void sampler_host_tick(sampler &s) {
    host_cpu cpu;
    bool have = read_host_cpu(cpu);
    int64_t at = boot_clock_ns();
    sampler_host_tick_with(s, have ? &cpu : nullptr, at);
}

void sampler_add_second(sampler &s, int32_t busy) {
    handover h;
    {
        std::lock_guard<std::mutex> lock(s.m);
        add_second(s, busy, wall_now(s), h.done);
        take_open_if_due(s, h);
    }
    hand_over(s, h);
}

void sampler_start(sampler &s) {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.running) return;
    s.stop = false;
    s.running = true;
    s.th = std::thread([&s] {
        // Named, so that top -H and whoever checks its readings from outside can tell it.
        pthread_setname_np(pthread_self(), SAMPLER_THREAD_NAME);
        s.tid.store(gettid());
        sampler_host_tick(s);
        {
            // The first count, so that no request has to wait for one.
            std::unique_lock<std::mutex> lock(s.m);
            s.count_wanted = s.counted_at == steady::time_point{};
            count_if_wanted(s, lock);
            s.thread_up = true;
        }
        run(s);
    });
}

void sampler_stop(sampler &s) {
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (!s.running) return;
        s.stop = true;
        s.thread_up = false;
        s.cv.notify_all();
    }
    s.th.join();
    std::lock_guard<std::mutex> lock(s.m);
    s.running = false;
}

float share_of(const share_table &t, pid_t pid) {
    auto it = std::lower_bound(t.pids.begin(), t.pids.end(), pid);
    return it != t.pids.end() && *it == pid ? t.shares[static_cast<size_t>(it - t.pids.begin())] : 0.0f;
}

namespace {

bool shares_fresh(const sampler &s) { return s.shares != nullptr && steady::now() - s.shares_at <= FRESH; }

// Keeps per-process sampling on for idle_s more seconds, and has the thread read every process
// now when its last reading is too old to begin a window (lock held).
void want_shares(sampler &s, uint32_t idle_s) {
    steady::time_point now = steady::now();
    s.cpu_wanted_until = now + std::chrono::seconds(idle_s > 0 ? idle_s : 1);
    if (!shares_fresh(s) && s.running && (!s.have_known || now - s.known_at > FRESH)) {
        s.kick = true;
        s.cv.notify_all();
    }
}

} // namespace

void sampler_want_cpu_shares(sampler &s, uint32_t idle_s) {
    std::lock_guard<std::mutex> lock(s.m);
    want_shares(s, idle_s);
}

bool sampler_cpu_shares(sampler &s, uint32_t idle_s, shares_ptr &out, steady::time_point until) {
    out.reset();
    std::unique_lock<std::mutex> lock(s.m);
    want_shares(s, idle_s);
    if (!shares_fresh(s)) {
        if (!s.running) return false;
        auto fresh = [&s] { return shares_fresh(s); };
        // The reading that begins the window, then the window's end: asked for once it is
        // SHORTEST_WINDOW long, if the tick has not ended it by then.
        s.cv.wait_until(lock, until, [&s] { return shares_fresh(s) || s.have_known; });
        if (!fresh() && s.have_known) {
            steady::time_point began = s.known_at;
            s.cv.wait_until(lock, std::min(until, began + SHORTEST_WINDOW), fresh);
            if (!fresh() && s.have_known && s.known_at == began) {
                s.end_window = true;
                s.cv.notify_all();
            }
            s.cv.wait_until(lock, until, fresh);
        }
        if (!fresh()) return false;
    }
    out = s.shares;
    return true;
}

utilisation sampler_utilisation(sampler &s) {
    uint32_t u = s.util_now.load(std::memory_order_relaxed);
    return utilisation{static_cast<int32_t>(u & 0xFF), static_cast<int32_t>(u >> 8 & 0xFF),
                       static_cast<int32_t>(u >> 16 & 0xFF)};
}

uint32_t sampler_process_count(sampler &s, steady::duration max_age) {
    using std::chrono::nanoseconds;
    int64_t counted_ns = s.count_at_ns.load(std::memory_order_acquire);
    if (counted_ns != 0) {
        uint32_t n = s.count_now.load(std::memory_order_relaxed);
        int64_t now = std::chrono::duration_cast<nanoseconds>(steady::now().time_since_epoch()).count();
        int64_t age = std::chrono::duration_cast<nanoseconds>(max_age).count();
        if (s.thread_up.load()) {
            // At most a share of a core goes to counting, however many processes there are.
            age = std::max(age, COUNT_EVERY_COST * s.count_took_ns.load(std::memory_order_relaxed));
            if (now - counted_ns >= age) s.count_wanted.store(true);
            return n;
        }
        if (now - counted_ns < age) return n;
    }
    // No count yet (a request before the thread's first), or no thread to count: counted here,
    // one at a time; whoever asks meanwhile takes it.
    std::lock_guard<std::mutex> counting(s.count_m);
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (s.counted_at != steady::time_point{} && steady::now() - s.counted_at < max_age) return s.counted;
    }
    steady::time_point at = steady::now();
    uint32_t n = count_processes();
    std::lock_guard<std::mutex> lock(s.m);
    store_count(s, n, at);
    return s.counted;
}

void sampler_note_process_count(sampler &s, uint32_t n, steady::time_point at) {
    std::lock_guard<std::mutex> lock(s.m);
    store_count(s, n, at);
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

std::vector<history_point> sampler_restore(sampler &s, const std::vector<history_point> &points,
                                           const std::vector<open_period> &open) {
    std::vector<history_point> finished;
    std::lock_guard<std::mutex> lock(s.m);
    for (const history_point &p : points) graph_place(p.scale == 0 ? s.minutes : s.hours, p.index, p.avg, p.max);
    int64_t now = wall_now(s);
    for (const open_period &p : open) {
        history_point done;
        if (graph_resume(p.scale == 0 ? s.minutes : s.hours, p, now, done)) finished.push_back(done);
    }
    return finished;
}

std::vector<open_period> sampler_open_periods(sampler &s) {
    std::lock_guard<std::mutex> lock(s.m);
    return open_periods(s);
}

} // namespace rva
