// The host's metrics: CPU time by mode for the host and each CPU (the counters of /proc/stat
// that the statistics service reports, and steal), the sampler's busy averages, load, processes,
// memory.
#include "metrics_impl.h"

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace rva {
namespace {

// The seven counters the statistics record carries, then steal (time a hypervisor gave to
// others), which a virtual host loses without it showing as busy.
constexpr int MODE_COUNT = CPU_COUNTERS + 1;
const char *const MODES[MODE_COUNT] = {"user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal"};

struct cpu_line {
    std::string cpu; // "" for the host's line
    uint64_t counters[MODE_COUNT];
};

// Moves p past the number, so repeated calls walk along a line. Only spaces are skipped: at a
// newline it returns 0 and stays there, so a line with too few columns gives zeros and never takes
// numbers from the next line.
uint64_t parse_u64(const char *&p) {
    while (*p == ' ') ++p;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    return v;
}

// Every cpu line of /proc/stat, the host's first, and procs_running: one read.
bool read_cpu_lines(std::vector<cpu_line> &lines, uint32_t &procs_running) {
    constexpr size_t cap = 256 * 1024; // /proc/stat grows with the CPUs and interrupts
    // Allocated once per thread and reused by later scrapes, which also keeps 256 KiB off the
    // stack.
    thread_local std::unique_ptr<char[]> buf(new char[cap]);
    int fd = openat(proc_dir(), "stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t len = 0;
    // One read may return only part of the file, so it goes on until end of file, an error or a
    // full buffer, always leaving one byte for the NUL that ends the parsing below.
    for (ssize_t n; len + 1 < cap && (n = read(fd, buf.get() + len, cap - 1 - len)) > 0;)
        len += static_cast<size_t>(n);
    close(fd);
    buf[len] = '\0';
    lines.clear();
    procs_running = 0;
    for (const char *p = buf.get(); *p != '\0';) {
        if (std::strncmp(p, "cpu", 3) == 0) {
            const char *q = p + 3;
            const char *digits = q;
            while (*q >= '0' && *q <= '9') ++q;
            cpu_line l;
            // "cpu  10 20" leaves no digits and gives "", while "cpu12 5 6" gives "12".
            l.cpu.assign(digits, static_cast<size_t>(q - digits));
            // Columns after softirq are not read; the search for the newline below passes over
            // them.
            for (uint64_t &c : l.counters) c = parse_u64(q);
            lines.push_back(std::move(l));
        } else if (std::strncmp(p, "procs_running ", 14) == 0) {
            const char *q = p + 14;
            procs_running = static_cast<uint32_t>(parse_u64(q));
        }
        p = std::strchr(p, '\n');
        // A last line without a newline ends the loop here, before the null pointer could be
        // advanced and read.
        if (p == nullptr) break;
        ++p;
    }
    // write_host relies on this when it takes lines[0] as the host and the rest as single CPUs.
    return !lines.empty() && lines.front().cpu.empty();
}

} // namespace

void write_host(exposition &x, agent &a) {
    std::vector<cpu_line> lines;
    uint32_t running = 0;
    const double hz = static_cast<double>(clock_ticks());
    if (read_cpu_lines(lines, running)) {
        family(x, "runview_host_cpu_seconds_total", METRIC_COUNTER,
               "CPU time of the whole host by mode (the cpu line of /proc/stat).");
        for (int m = 0; m < MODE_COUNT; ++m)
            sample(x, "runview_host_cpu_seconds_total", {{"mode", MODES[m]}},
                   static_cast<double>(lines[0].counters[m]) / hz);
        family(x, "runview_host_cpu_core_seconds_total", METRIC_COUNTER,
               "CPU time of each CPU by mode (the cpuN lines of /proc/stat).");
        for (size_t i = 1; i < lines.size(); ++i) {
            for (int m = 0; m < MODE_COUNT; ++m)
                sample(x, "runview_host_cpu_core_seconds_total", {{"cpu", lines[i].cpu}, {"mode", MODES[m]}},
                       static_cast<double>(lines[i].counters[m]) / hz);
        }
    }
    utilisation u = sampler_utilisation(a.proc.smp);
    family(x, "runview_host_cpu_busy_ratio", METRIC_GAUGE,
           "Share of the host's CPU time not idle or waiting for I/O, averaged over the window.");
    sample(x, "runview_host_cpu_busy_ratio", {{"window", "5s"}}, u.util_5s / 100.0);
    sample(x, "runview_host_cpu_busy_ratio", {{"window", "1m"}}, u.util_1m / 100.0);
    sample(x, "runview_host_cpu_busy_ratio", {{"window", "5m"}}, u.util_5m / 100.0);

    host_load load;
    if (read_host_load(load)) {
        static const char *const names[3] = {"runview_host_load1", "runview_host_load5", "runview_host_load15"};
        static const char *const helps[3] = {"Load average over 1 minute.", "Load average over 5 minutes.",
                                             "Load average over 15 minutes."};
        for (int i = 0; i < 3; ++i) {
            family(x, names[i], METRIC_GAUGE, helps[i]);
            sample(x, names[i], {}, load.whole[i] + load.hundredths[i] / 100.0);
        }
    }
    family(x, "runview_host_processes", METRIC_GAUGE,
           "Processes on the host (the per-process sampler's count while it runs, else counted "
           "when asked, at most every 10 s).");
    // Counted at most every 10 s: a scrape every second would otherwise walk /proc every second.
    sample_u64(x, "runview_host_processes", {}, sampler_process_count(a.proc.smp, std::chrono::seconds(10)));
    family(x, "runview_host_processes_running", METRIC_GAUGE, "Runnable tasks (procs_running of /proc/stat).");
    sample_u64(x, "runview_host_processes_running", {}, running);

    host_mem mem;
    if (read_host_mem(mem)) {
        // Used as the statistics service counts it (what is not available to new work); free
        // and available apart, as /proc/meminfo has them.
        uint64_t avail = mem.available_kb <= mem.total_kb ? mem.available_kb : mem.total_kb;
        uint64_t free = mem.free_kb <= mem.total_kb ? mem.free_kb : mem.total_kb;
        family(x, "runview_host_memory_total_bytes", METRIC_GAUGE, "MemTotal of /proc/meminfo.");
        sample_u64(x, "runview_host_memory_total_bytes", {}, mem.total_kb * 1024);
        family(x, "runview_host_memory_used_bytes", METRIC_GAUGE, "MemTotal less MemAvailable.");
        sample_u64(x, "runview_host_memory_used_bytes", {}, (mem.total_kb - avail) * 1024);
        family(x, "runview_host_memory_available_bytes", METRIC_GAUGE, "MemAvailable of /proc/meminfo.");
        sample_u64(x, "runview_host_memory_available_bytes", {}, avail * 1024);
        family(x, "runview_host_memory_free_bytes", METRIC_GAUGE, "MemFree of /proc/meminfo (unused, caches not counted).");
        sample_u64(x, "runview_host_memory_free_bytes", {}, free * 1024);
    }
}

} // namespace rva
