// One scrape: the managed services (one series each, never one per host process), the agent's
// own figures, the host's and, on a supervisor, the chassis's.
#include "metrics_impl.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace rva {
namespace {

// utime + stime of one thread of this process, in clock ticks.
bool thread_ticks(pid_t tid, uint64_t &ticks) {
    // The path is relative to the directory descriptor from proc_dir(), and "self" makes tid a
    // thread of this process.
    char rel[64], buf[1024];
    std::snprintf(rel, sizeof rel, "self/task/%d/stat", static_cast<int>(tid));
    int fd = openat(proc_dir(), rel, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // Field 2 is the thread's name in parentheses and may itself contain blanks and parentheses,
    // so counting starts after the last ')'. Twelve steps then lead from the blank before field 3
    // to the one before field 14.
    const char *p = std::strrchr(buf, ')');
    if (p == nullptr) return false;
    // The blank before field 14 (utime; stime follows), counting from the one before field 3.
    for (int field = 3; field <= 14 && p != nullptr; ++field) p = std::strchr(p + 1, ' ');
    if (p == nullptr) return false;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p, " %llu %llu", &utime, &stime) != 2) return false;
    ticks = utime + stime;
    return true;
}

// One service together with the process figures read for it, gathered once so that every metric
// family of a scrape works from the same reading.
struct service_reading {
    service_view v;
    bool have_stat = false;
    proc_stat st{};
};

} // namespace

void write_services(exposition &x, agent &a) {
    std::vector<service_reading> services;
    for (service_view &v : supervisor_view(a.sv.sup)) {
        service_reading r{std::move(v), false, {}};
        r.have_stat = r.v.pid != 0 && read_proc_stat(r.v.pid, r.st);
        services.push_back(std::move(r));
    }
    if (services.empty()) return;
    std::map<std::string, exit_counts> exits;
    {
        std::lock_guard<std::mutex> lock(a.ctr.m);
        exits = a.ctr.exits;
    }
    const double hz = static_cast<double>(clock_ticks());
    const uint64_t page = static_cast<uint64_t>(page_kb()) * 1024;
    auto vdc = [](const service_reading &r) { return std::to_string(r.v.vdc); };

    family(x, "runview_service_up", METRIC_GAUGE, "1 while the managed service runs, else 0.");
    for (const service_reading &r : services)
        sample_u64(x, "runview_service_up", {{"service", r.v.name}, {"vdc", vdc(r)}}, r.v.pid != 0 ? 1 : 0);
    family(x, "runview_service_starts_total", METRIC_COUNTER,
           "Times the agent started the service since the agent started.");
    for (const service_reading &r : services)
        sample_u64(x, "runview_service_starts_total", {{"service", r.v.name}, {"vdc", vdc(r)}}, r.v.start_count);
    family(x, "runview_service_exits_total", METRIC_COUNTER,
           "Exits of the service since the agent started, by kind: exited (any exit status), killed "
           "(by a signal), core_dumped (by a signal, with a core).");
    for (const service_reading &r : services) {
        exit_counts e = exits.count(r.v.name) != 0 ? exits[r.v.name] : exit_counts{};
        std::string d = vdc(r);
        sample_u64(x, "runview_service_exits_total", {{"service", r.v.name}, {"vdc", d}, {"kind", "exited"}}, e.exited);
        sample_u64(x, "runview_service_exits_total", {{"service", r.v.name}, {"vdc", d}, {"kind", "killed"}}, e.killed);
        sample_u64(x, "runview_service_exits_total", {{"service", r.v.name}, {"vdc", d}, {"kind", "core_dumped"}},
                   e.core_dumped);
    }
    family(x, "runview_service_cpu_seconds_total", METRIC_COUNTER,
           "CPU time of the service's running process (user and system, all its threads).");
    for (const service_reading &r : services)
        if (r.have_stat)
            sample(x, "runview_service_cpu_seconds_total", {{"service", r.v.name}, {"vdc", vdc(r)}},
                   static_cast<double>(r.st.utime + r.st.stime) / hz);
    family(x, "runview_service_resident_bytes", METRIC_GAUGE, "Resident memory of the service's running process.");
    for (const service_reading &r : services)
        if (r.have_stat)
            sample_u64(x, "runview_service_resident_bytes", {{"service", r.v.name}, {"vdc", vdc(r)}},
                       r.st.rss_pages * page);
    family(x, "runview_service_virtual_bytes", METRIC_GAUGE, "Virtual memory of the service's running process.");
    for (const service_reading &r : services)
        if (r.have_stat)
            sample_u64(x, "runview_service_virtual_bytes", {{"service", r.v.name}, {"vdc", vdc(r)}}, r.st.vsize);
    family(x, "runview_service_memory_limit_bytes", METRIC_GAUGE,
           "The service's address-space limit (memory_limit_kb); services without one have no series.");
    for (const service_reading &r : services)
        if (r.v.memory_limit_kb != 0)
            sample_u64(x, "runview_service_memory_limit_bytes", {{"service", r.v.name}, {"vdc", vdc(r)}},
                       r.v.memory_limit_kb * 1024);
}

void write_agent(exposition &x, agent &a, const metrics_server *m) {
    family(x, "runview_agent_info", METRIC_GAUGE, "The agent's version and slot; always 1.");
    sample_u64(x, "runview_agent_info",
               {{"version", m != nullptr ? m->version : ""},
                {"revision", m != nullptr ? m->revision : ""},
                {"slot", std::to_string(a.cfg.slot)}},
               1);

    family(x, "runview_agent_requests_total", METRIC_COUNTER,
           "Request messages answered, by opcode and reply status.");
    for (size_t op = 0; op < REQ_OP_SLOTS; ++op) {
        for (size_t st = 0; st < REQ_STATUS_SLOTS; ++st) {
            uint64_t n = a.ctr.requests[op][st].load(std::memory_order_relaxed);
            // The ok series of the two services always, so that a rate has a start; others once seen.
            if (n == 0 && !(st == 0 && op <= REQ_OP_SYS_STATS)) continue;
            sample_u64(x, "runview_agent_requests_total",
                       {{"opcode", request_opcode_name(op)}, {"status", request_status_name(st)}}, n);
        }
    }
    uint64_t bucket[LATENCY_BUCKETS];
    uint64_t count = a.ctr.request_latency.count.load(std::memory_order_relaxed);
    uint64_t sum = a.ctr.request_latency.sum_ns.load(std::memory_order_relaxed);
    for (size_t i = 0; i < LATENCY_BUCKETS; ++i) bucket[i] = a.ctr.request_latency.bucket[i].load(std::memory_order_relaxed);
    family(x, "runview_agent_request_duration_seconds", METRIC_HISTOGRAM,
           "Time from a request message's arrival to its reply, routed requests included.");
    histogram_samples(x, "runview_agent_request_duration_seconds", {}, bucket, count, sum);

    family(x, "runview_agent_connections", METRIC_GAUGE, "Clients connected to the agent's socket.");
    int64_t open = a.ctr.connections_open.load();
    sample_u64(x, "runview_agent_connections", {}, open > 0 ? static_cast<uint64_t>(open) : 0);
    family(x, "runview_agent_connections_accepted_total", METRIC_COUNTER, "Connections accepted on the agent's socket.");
    sample_u64(x, "runview_agent_connections_accepted_total", {}, a.ctr.connections_accepted.load());
    family(x, "runview_agent_connections_refused_total", METRIC_COUNTER,
           "Connections turned away: limit (max_clients reached), credentials (no peer credentials).");
    sample_u64(x, "runview_agent_connections_refused_total", {{"reason", "limit"}},
               a.ctr.connections_refused[REFUSED_LIMIT].load());
    sample_u64(x, "runview_agent_connections_refused_total", {{"reason", "credentials"}},
               a.ctr.connections_refused[REFUSED_CREDENTIALS].load());

    family(x, "runview_agent_events_sent_total", METRIC_COUNTER, "Event records the journal or syslog took.");
    sample_u64(x, "runview_agent_events_sent_total", {}, a.ev.sent.load());
    family(x, "runview_agent_events_dropped_total", METRIC_COUNTER,
           "Event records not sent: queue (the sender's queue was full), send (the journal or the collector "
           "could not take it), rate (refusals beyond the rate recorded).");
    sample_u64(x, "runview_agent_events_dropped_total", {{"reason", "queue"}}, a.ev.dropped_queue.load());
    sample_u64(x, "runview_agent_events_dropped_total", {{"reason", "send"}}, a.ev.dropped_send.load());
    sample_u64(x, "runview_agent_events_dropped_total", {{"reason", "rate"}}, a.ev.dropped_rate.load());

    snapshot_usage snaps = snapshot_store_usage(a.proc.snapstore);
    family(x, "runview_agent_snapshots", METRIC_GAUGE, "Listing snapshots held.");
    sample_u64(x, "runview_agent_snapshots", {}, snaps.live);
    family(x, "runview_agent_snapshot_bytes", METRIC_GAUGE, "Bytes of the process records the snapshots hold.");
    sample_u64(x, "runview_agent_snapshot_bytes", {}, snaps.bytes);
    family(x, "runview_agent_snapshots_taken_total", METRIC_COUNTER, "Listing snapshots taken.");
    sample_u64(x, "runview_agent_snapshots_taken_total", {}, snaps.taken);

    const double hz = static_cast<double>(clock_ticks());
    uint64_t ticks = 0;
    pid_t tid = a.proc.smp.tid.load();
    family(x, "runview_agent_sampler_cpu_seconds_total", METRIC_COUNTER,
           "CPU time of the agent's sampler thread (the host's ticks and per-process sampling).");
    if (tid != 0 && thread_ticks(tid, ticks)) sample(x, "runview_agent_sampler_cpu_seconds_total", {}, ticks / hz);
    else sample(x, "runview_agent_sampler_cpu_seconds_total", {}, 0);
    proc_stat self{};
    if (read_proc_stat(getpid(), self)) {
        family(x, "runview_agent_cpu_seconds_total", METRIC_COUNTER, "CPU time of the agent process, all threads.");
        sample(x, "runview_agent_cpu_seconds_total", {}, static_cast<double>(self.utime + self.stime) / hz);
        family(x, "runview_agent_resident_bytes", METRIC_GAUGE, "Resident memory of the agent process.");
        sample_u64(x, "runview_agent_resident_bytes", {}, self.rss_pages * static_cast<uint64_t>(page_kb()) * 1024);
    }
}

// The text grows in one exposition that the writers share, and each appends its families to it.
// finish has to come last, after all families are in. A null m is passed on as a null poller and
// handled by write_agent.
std::string render_scrape(agent &a, metrics_server *m, bool openmetrics) {
    exposition x;
    x.openmetrics = openmetrics;
    // Room for 64 KiB up front spares repeated reallocation while the writers append; a longer
    // scrape still grows as usual.
    x.out.reserve(64 * 1024);
    write_host(x, a);
    write_services(x, a);
    write_modules(x, a, m != nullptr ? &m->poller : nullptr);
    write_agent(x, a, m);
    finish(x);
    // x.out is a member and not a local variable of its own, so without std::move the whole text
    // would be copied on return.
    return std::move(x.out);
}

// Renders with the agent's own metrics server, whose pointer may be null because render_scrape
// allows for that.
std::string metrics_render(agent &a, bool openmetrics) { return render_scrape(a, a.metrics, openmetrics); }

} // namespace rva
