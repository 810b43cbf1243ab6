// The host's CPU counters, load and memory from /proc.
#include "proc/host_files.h"

#include "proc/proc_text.h"

#include <cstring>
#include <memory>

namespace rva {

bool read_host_cpu(host_cpu &out) {
    // /proc/stat grows with the number of CPUs and interrupts.
    constexpr size_t cap = 256 * 1024;
    thread_local std::unique_ptr<char[]> buf(new char[cap]);
    if (proc_text::read_small("stat", buf.get(), cap) <= 0) return false;
    return parse_host_cpu(buf.get(), out);
}

bool parse_host_cpu(const char *buf, host_cpu &out) {
    std::memset(&out, 0, sizeof out);
    const char *p = buf;
    if (std::strncmp(p, "cpu ", 4) != 0) return false;
    p += 3;
    for (uint64_t &c : out.counters) c = proc_text::parse_u64(p);
    const char *forks = std::strstr(p, "\nprocesses ");
    if (forks != nullptr) {
        const char *q = forks + std::strlen("\nprocesses ");
        out.forks = proc_text::parse_u64(q);
    }
    const char *running = std::strstr(p, "\nprocs_running ");
    if (running != nullptr) {
        const char *q = running + std::strlen("\nprocs_running ");
        out.procs_running = static_cast<uint32_t>(proc_text::parse_u64(q));
    }
    return true;
}

bool parse_loadavg(const char *text, host_load &out) {
    const char *p = text;
    for (int i = 0; i < 3; ++i) {
        while (*p == ' ') ++p;
        if (*p < '0' || *p > '9') return false;
        out.whole[i] = static_cast<uint32_t>(proc_text::parse_u64(p));
        uint32_t hundredths = 0;
        if (*p == '.') {
            ++p;
            int digits = 0;
            while (*p >= '0' && *p <= '9') {
                if (digits < 2) hundredths = hundredths * 10 + static_cast<uint32_t>(*p - '0');
                ++digits;
                ++p;
            }
            if (digits == 1) hundredths *= 10;
        }
        out.hundredths[i] = hundredths;
    }
    return true;
}

bool read_host_load(host_load &out) {
    char buf[256];
    if (proc_text::read_small("loadavg", buf, sizeof buf) <= 0) return false;
    return parse_loadavg(buf, out);
}

bool read_host_mem(host_mem &out) {
    char buf[8192];
    if (proc_text::read_small("meminfo", buf, sizeof buf) <= 0) return false;
    return parse_host_mem(buf, out);
}

bool parse_host_mem(const char *buf, host_mem &out) {
    out = host_mem{0, 0, 0};
    proc_text::find_kb(buf, "MemTotal:", out.total_kb);
    proc_text::find_kb(buf, "MemFree:", out.free_kb);
    if (!proc_text::find_kb(buf, "MemAvailable:", out.available_kb)) out.available_kb = out.free_kb;
    return true;
}

} // namespace rva
