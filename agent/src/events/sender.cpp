// The sender thread: stores each emitted event, sends those the [events] filter passes to the
// journal and to syslog, and once a second judges the host's thresholds. It is the only part
// of the agent that waits on a collector, so a slow or absent one delays nothing else.
#include "events.h"
#include "event_store.h"
#include "proc/proc.h"
#include "rfc5424.h"
#include "syslog_target.h"
#include "thresholds.h"

#include <systemd/sd-journal.h>

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace rva {
namespace {

constexpr const char *JOURNAL_SOCKET = "/run/systemd/journal/socket";
constexpr const char *APP_NAME = "rvagent";
constexpr auto TICK = std::chrono::seconds(1);

void say(events_state &ev, const std::string &line) {
    if (ev.log) ev.log(line);
}

struct destinations {
    bool journal = false;
    bool syslog = false;
    syslog_sender sys;
    std::string host;
};

bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Which of the two the configuration means on this host: "auto" is the journal where one runs
// (and syslog too when an address is set), else syslog.
destinations choose(const events_config &c, std::string &err) {
    destinations d;
    bool has_journal = exists(JOURNAL_SOCKET);
    if (c.destination == "journal" || c.destination == "both") d.journal = true;
    if (c.destination == "syslog" || c.destination == "both") d.syslog = true;
    if (c.destination == "auto") {
        d.journal = has_journal;
        d.syslog = !has_journal || !c.syslog_address.empty();
    }
    if (d.syslog && !parse_syslog_address(c.syslog_address, d.sys.to, err)) d.syslog = false;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) d.host = host;
    return d;
}

bool journal_send(const event_record &e) {
    std::vector<std::string> lines;
    lines.push_back("MESSAGE=" + e.message);
    lines.push_back("PRIORITY=" + std::to_string(e.priority));
    lines.push_back(std::string("MESSAGE_ID=") + event_kind_of(e.kind).message_id);
    lines.push_back(std::string("SYSLOG_IDENTIFIER=") + APP_NAME);
    lines.push_back(std::string("RUNVIEW_KIND=") + event_kind_of(e.kind).name);
    for (const event_field &f : e.fields) lines.push_back(journal_field_name(f.key) + "=" + f.value);
    std::vector<iovec> iov(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) iov[i] = {lines[i].data(), lines[i].size()};
    return sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) == 0;
}

void deliver(events_state &ev, destinations &d, const event_record &e) {
    bool ok = true;
    if (d.journal) ok = journal_send(e) && ok;
    if (d.syslog) ok = syslog_send(d.sys, format_rfc5424(e, d.host, APP_NAME, getpid())) && ok;
    if (!d.journal && !d.syslog) return;
    (ok ? ev.sent : ev.dropped_send).fetch_add(1);
}

// The host's figures once a second, for the thresholds.
struct host_watch {
    threshold_watch cpu, memory;
    host_cpu prev{};
    bool have_prev = false;
};

uint32_t busy_percent(const host_cpu &before, const host_cpu &now) {
    uint64_t total = 0, idle = 0;
    for (int i = 0; i < CPU_COUNTERS; ++i) total += now.counters[i] - before.counters[i];
    idle = (now.counters[CPU_IDLE] - before.counters[CPU_IDLE]) + (now.counters[CPU_IOWAIT] - before.counters[CPU_IOWAIT]);
    if (total == 0) return 0;
    return static_cast<uint32_t>((total - idle) * 100 / total);
}

std::vector<event_field> threshold_fields(uint32_t average, const threshold_watch &w) {
    return {{"percent", std::to_string(average)},
            {"threshold", std::to_string(w.crossed ? w.on : w.off)},
            {"interval_s", std::to_string(w.interval_s)}};
}

void judge_host(events_state &ev, host_watch &h) {
    uint32_t avg = 0;
    host_cpu now{};
    if (h.cpu.on != 0 && read_host_cpu(now)) {
        if (h.have_prev) {
            switch (threshold_feed(h.cpu, busy_percent(h.prev, now), avg)) {
            case THRESHOLD_CROSSED:
                emit_event(ev, EV_CPU_RISING, "total CPU at " + std::to_string(avg) + "% over " +
                           std::to_string(h.cpu.interval_s) + " s, above its rising threshold of " +
                           std::to_string(h.cpu.on) + "%", threshold_fields(avg, h.cpu));
                break;
            case THRESHOLD_CLEARED:
                emit_event(ev, EV_CPU_FALLING, "total CPU at " + std::to_string(avg) + "% over " +
                           std::to_string(h.cpu.interval_s) + " s, below its falling threshold of " +
                           std::to_string(h.cpu.off) + "%", threshold_fields(avg, h.cpu));
                break;
            case THRESHOLD_SAME: break;
            }
        }
        h.prev = now;
        h.have_prev = true;
    }
    host_mem mem{};
    if (h.memory.on != 0 && read_host_mem(mem) && mem.total_kb != 0) {
        uint32_t free_pct = static_cast<uint32_t>(mem.available_kb * 100 / mem.total_kb);
        switch (threshold_feed(h.memory, free_pct, avg)) {
        case THRESHOLD_CROSSED:
            emit_event(ev, EV_MEMORY_LOW, "free memory at " + std::to_string(avg) + "%, below its threshold of " +
                       std::to_string(h.memory.on) + "%", threshold_fields(avg, h.memory));
            break;
        case THRESHOLD_CLEARED:
            emit_event(ev, EV_MEMORY_RECOVERED, "free memory at " + std::to_string(avg) + "%, back above " +
                       std::to_string(h.memory.off) + "%", threshold_fields(avg, h.memory));
            break;
        case THRESHOLD_SAME: break;
        }
    }
}

void run_sender(events_state *ev) {
    std::string err;
    destinations d = choose(ev->cfg, err);
    if (!err.empty()) say(*ev, "events: " + err);
    const events_config &c = ev->cfg;
    host_watch h;
    h.cpu.upward = true;
    h.cpu.on = c.cpu_rising_percent;
    h.cpu.off = c.cpu_falling_percent;
    h.cpu.interval_s = c.cpu_interval_s;
    h.memory.upward = false;
    h.memory.on = c.memory_low_percent;
    h.memory.off = c.memory_recovered_percent;
    h.memory.interval_s = c.memory_interval_s;
    auto next_tick = steady::now();
    bool store_failed = false;
    std::unique_lock<std::mutex> lock(ev->m);
    while (true) {
        ev->cv.wait_until(lock, next_tick, [ev] { return ev->stop || !ev->queue.empty() || ev->clear_below != 0; });
        std::deque<queued_event> batch;
        batch.swap(ev->queue);
        uint64_t clear_below = ev->clear_below;
        ev->clear_below = 0;
        bool stopping = ev->stop;
        lock.unlock();
        std::vector<const event_record *> keep;
        for (const queued_event &q : batch) {
            if (q.e.seq >= clear_below) keep.push_back(&q.e);
        }
        if (ev->persist && (!keep.empty() || clear_below != 0)) {
            bool stored = events_store_add(ev->db, keep, clear_below, EVENT_RING_SIZE);
            if (stored == store_failed) {
                say(*ev, stored ? std::string("events: stored again") : "events: cannot store them: " + store_error(ev->db));
                store_failed = !stored;
            }
        }
        for (const queued_event &q : batch) {
            if (q.send) deliver(*ev, d, q.e);
        }
        if (steady::now() >= next_tick) {
            judge_host(*ev, h);
            next_tick += TICK;
            if (next_tick < steady::now()) next_tick = steady::now() + TICK;
        }
        lock.lock();
        if (stopping && ev->queue.empty()) break;
    }
    lock.unlock();
    syslog_close(d.sys);
}

void stop_sender(events_state &ev) {
    {
        std::lock_guard<std::mutex> lock(ev.m);
        if (!ev.running) return;
        ev.stop = true;
        ev.cv.notify_one();
    }
    if (ev.th.joinable()) ev.th.join();
    std::lock_guard<std::mutex> lock(ev.m);
    ev.running = false;
    ev.stop = false;
}

} // namespace

bool events_start(events_state &ev, std::string &err) {
    std::lock_guard<std::mutex> lock(ev.m);
    if (ev.running || ev.embedded) return true;
    try {
        ev.th = std::thread(run_sender, &ev);
    } catch (const std::system_error &e) {
        err = std::string("cannot start the events' thread: ") + e.what();
        return false;
    }
    ev.running = true;
    ev.stopper = stop_sender;
    return true;
}

} // namespace rva
