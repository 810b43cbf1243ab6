// A supervisor's metrics of its chassis, by slot: the module up as the directory sees it, its CPU
// averages and memory from its statistics record, and the remote exchanges with it.
#include "metrics_impl.h"
#include "serve/serve.h"

#include <runview/records.h>
#include <runview/wire.h>

namespace rva {
namespace {

// How long a scrape waits for a fresh round of readings before it answers with the last ones.
constexpr auto ROUND_WAIT = std::chrono::milliseconds(250);
// A reading older than this is left out: its module has not answered since.
constexpr auto READING_STALE = std::chrono::seconds(10);

// A copy taken at one moment, so its users need no lock while they go through the slots.
struct directory_view {
    uint32_t own_slot = 0;
    std::vector<module_entry> entries; // slot s at s - 1; empty: this agent is no supervisor
};

directory_view read_directory(agent &a) {
    directory_fn fn;
    void *user;
    uint32_t count;
    {
        std::lock_guard<std::mutex> lock(a.hooks.m);
        fn = a.hooks.directory;
        user = a.hooks.directory_user;
        count = a.hooks.slot_count;
    }
    directory_view d;
    d.own_slot = a.cfg.slot;
    if (fn == nullptr || count == 0 || count > 255) return d;
    std::vector<uint8_t> raw(static_cast<size_t>(count) * MODULE_ENTRY_SIZE);
    if (fn(user, raw.data(), count) != 0) return d;
    d.entries.resize(count);
    std::memcpy(d.entries.data(), raw.data(), raw.size());
    return d;
}

// Sends one statistics request through the agent's own routing and decodes the reply. On failure
// out is left untouched and run stores nothing, so the module's previous reading stays until it is
// too old to show.
bool ask_module(agent &a, uint32_t slot, uint8_t type, module_reading &out) {
    std::vector<uint8_t> request, reply;
    rvw::encode_request(request, OPCODE_SYS_STATS, REQ_GET, 0, module_node_address(slot, type), nullptr, 0);
    // The agent asks for itself: its own credentials stand for the caller in any log line.
    const caller_info self{peer{getuid(), getgid(), getpid()}, {}, nullptr};
    if (route_request(a, self, module_node_address(slot, type), request.data(), request.size(), reply) != 0)
        return false;
    rvw::rep_header h;
    const uint8_t *body = nullptr;
    // The exact record length is demanded before the fixed offsets below are read from body.
    if (rvw::decode_reply(reply.data(), reply.size(), &h, &body) != rvw::DECODE_OK || h.status != 0 ||
        h.length != SYS_STAT_REC_SIZE)
        return false;
    out.util[0] = static_cast<int32_t>(get_be32(body + STAT_CPU_UTIL_5SEC));
    out.util[1] = static_cast<int32_t>(get_be32(body + STAT_CPU_UTIL_1MIN));
    out.util[2] = static_cast<int32_t>(get_be32(body + STAT_CPU_UTIL_5MIN));
    out.total_kb = get_be32(body + STAT_MEM_TOTAL_KB);
    out.used_kb = get_be32(body + STAT_MEM_USED_KB);
    out.free_kb = get_be32(body + STAT_MEM_FREE_KB);
    // Stamped with this agent's steady clock when the reply is in; READING_STALE is measured from
    // here, whatever the module's own clock says.
    out.at = steady::now();
    return true;
}

// The poller's thread: sleeps until a scrape sets wanted, asks the online modules one by one, then
// counts the round and wakes the waiting scrapes. p.m is held for the flags and the readings,
// never during an exchange.
void run(module_poller &p) {
    std::unique_lock<std::mutex> lock(p.m);
    while (!p.stop) {
        p.cv.wait(lock, [&p] { return p.stop || p.wanted; });
        if (p.stop) break;
        // Cleared before the round starts, so a scrape that asks during it sets the flag again and
        // gets a further round.
        p.wanted = false;
        // With p.m held through the exchanges, a scrape could not get it back when ROUND_WAIT ends
        // and would wait for the slowest module.
        lock.unlock();
        directory_view d = read_directory(*p.a);
        for (uint32_t slot = 1; slot <= d.entries.size(); ++slot) {
            const module_entry &e = d.entries[slot - 1];
            // The own slot is filled by own_reading; absent or offline modules would only cost a
            // failed exchange.
            if (slot == d.own_slot || e.mod_present == 0 || e.mod_status != MODULE_ONLINE) continue;
            module_reading r{};
            if (ask_module(*p.a, slot, e.mod_type, r)) {
                // Stored one at a time, so a scrape that gives up waiting still gets the modules
                // that have answered so far.
                std::lock_guard<std::mutex> hold(p.m);
                p.readings[slot] = r;
            }
            if (p.stop) break; // unlocked read: at worst one exchange more
        }
        lock.lock();
        // Counted even when no module answered; otherwise the scrapes would wait their full time
        // for nothing.
        ++p.rounds;
        p.cv.notify_all();
    }
}

// The latest readings, after a fresh round when one comes within ROUND_WAIT.
std::map<uint32_t, module_reading> fresh_readings(module_poller &p) {
    std::unique_lock<std::mutex> lock(p.m);
    if (p.running) {
        // The next round to finish is enough, even one already under way: with rounds at 7 the
        // target is 8, and a round begun earlier ends the wait when it makes 8.
        uint64_t target = p.rounds + 1;
        p.wanted = true;
        p.cv.notify_all();
        // The wait releases p.m so that run can store its readings. A timeout is no error: the map
        // is returned as it stands and write_modules drops what is stale.
        p.cv.wait_for(lock, ROUND_WAIT, [&] { return p.stop || p.rounds >= target; });
    }
    return p.readings;
}

void own_reading(agent &a, module_reading &r) {
    utilisation u = sampler_utilisation(a.proc.smp);
    r.util[0] = u.util_5s;
    r.util[1] = u.util_1m;
    r.util[2] = u.util_5m;
    host_mem mem{};
    if (read_host_mem(mem)) {
        uint64_t avail = mem.available_kb <= mem.total_kb ? mem.available_kb : mem.total_kb;
        r.total_kb = mem.total_kb;
        r.used_kb = mem.total_kb - avail;
        r.free_kb = avail;
    }
    r.at = steady::now();
}

} // namespace

// Does nothing when already running. The thread keeps references to p and a, so both must outlive
// it, until poller_stop has returned.
void poller_start(module_poller &p, agent &a) {
    std::lock_guard<std::mutex> lock(p.m);
    if (p.running) return;
    p.a = &a;
    p.stop = false;
    p.running = true;
    p.th = std::thread([&p] { run(p); });
}

void poller_stop(module_poller &p) {
    {
        std::lock_guard<std::mutex> lock(p.m);
        if (!p.running) return;
        p.stop = true;
        p.cv.notify_all();
    }
    // Joined without p.m, because run must take the lock again to see stop and leave; holding it
    // here would deadlock.
    p.th.join();
    std::lock_guard<std::mutex> lock(p.m);
    // Cleared only after the join: a start before that would assign to a thread that is still
    // joinable, which ends the program.
    p.running = false;
}

void write_modules(exposition &x, agent &a, module_poller *p) {
    directory_view d = read_directory(a);
    if (d.entries.empty()) return;
    std::map<uint32_t, module_reading> readings;
    if (p != nullptr) readings = fresh_readings(*p);
    module_reading own{};
    own_reading(a, own);
    readings[d.own_slot] = own;
    steady::time_point now = steady::now();
    std::vector<uint32_t> slots;
    for (uint32_t slot = 1; slot <= d.entries.size(); ++slot)
        if (d.entries[slot - 1].mod_present != 0) slots.push_back(slot);
    auto fresh = [&](uint32_t slot) {
        auto it = readings.find(slot);
        bool up = d.entries[slot - 1].mod_status == MODULE_ONLINE;
        return up && it != readings.end() && now - it->second.at <= READING_STALE ? &it->second : nullptr;
    };

    family(x, "runview_module_up", METRIC_GAUGE,
           "1 while the module of the slot answers the supervisor's pings, else 0 (the module directory).");
    for (uint32_t slot : slots)
        sample_u64(x, "runview_module_up", {{"slot", std::to_string(slot)}},
                   d.entries[slot - 1].mod_status == MODULE_ONLINE ? 1 : 0);
    family(x, "runview_module_cpu_busy_ratio", METRIC_GAUGE,
           "The module's CPU busy share over the window, from its statistics record.");
    static const char *const windows[3] = {"5s", "1m", "5m"};
    for (uint32_t slot : slots) {
        if (const module_reading *r = fresh(slot)) {
            for (int w = 0; w < 3; ++w)
                sample(x, "runview_module_cpu_busy_ratio", {{"slot", std::to_string(slot)}, {"window", windows[w]}},
                       r->util[w] / 100.0);
        }
    }
    struct mem_family {
        const char *name, *help;
        uint64_t module_reading::*field;
    };
    static const mem_family mems[3] = {
        {"runview_module_memory_total_bytes", "The module's memory (MemTotal).", &module_reading::total_kb},
        {"runview_module_memory_used_bytes", "The module's memory in use (MemTotal less MemAvailable).",
         &module_reading::used_kb},
        {"runview_module_memory_available_bytes", "The module's memory available (MemAvailable).", &module_reading::free_kb}};
    for (const mem_family &f : mems) {
        family(x, f.name, METRIC_GAUGE, f.help);
        for (uint32_t slot : slots)
            if (const module_reading *r = fresh(slot)) sample_u64(x, f.name, {{"slot", std::to_string(slot)}}, r->*f.field * 1024);
    }

    std::map<uint32_t, exchange_figures> ex;
    {
        std::lock_guard<std::mutex> lock(a.ctr.m);
        ex = a.ctr.exchanges;
    }
    family(x, "runview_module_exchange_duration_seconds", METRIC_HISTOGRAM,
           "Remote exchanges with the module of the slot, from the request sent to its reply or failure.");
    for (uint32_t slot : slots) {
        const exchange_figures &f = ex[slot];
        histogram_samples(x, "runview_module_exchange_duration_seconds", {{"slot", std::to_string(slot)}},
                          f.bucket, f.count, f.sum_ns);
    }
    family(x, "runview_module_exchange_failures_total", METRIC_COUNTER,
           "Remote exchanges with the module that failed, by reason.");
    for (uint32_t slot : slots) {
        const exchange_figures &f = ex[slot];
        std::string s = std::to_string(slot);
        sample_u64(x, "runview_module_exchange_failures_total", {{"slot", s}, {"reason", "timeout"}}, f.timeouts);
        sample_u64(x, "runview_module_exchange_failures_total", {{"slot", s}, {"reason", "refused"}}, f.refused);
        sample_u64(x, "runview_module_exchange_failures_total", {{"slot", s}, {"reason", "other"}}, f.other_failures);
    }
}

} // namespace rva
