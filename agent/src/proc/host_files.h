// The host's own files of /proc: the CPU counters and task counts of /proc/stat, the load
// averages, the memory figures; each reader and the parser of its text.
#pragma once

#include <runview/records.h>

#include <cstdint>

namespace rva {

// The host's seven CPU counters (first line of /proc/stat) and the running task count.
struct host_cpu {
    uint64_t counters[CPU_COUNTERS]; // in the order of runview/records.h's cpu_counter
    uint32_t procs_running;
    uint64_t forks; // processes and threads made since boot ("processes")
};
bool read_host_cpu(host_cpu &out);

struct host_load {
    uint32_t whole[3];
    uint32_t hundredths[3];
};
bool read_host_load(host_load &out);
// The three loads of a /proc/loadavg text, each as its whole part and its first two decimals,
// taken as digits (never through a floating-point number). False when a load is missing.
bool parse_loadavg(const char *text, host_load &out);

struct host_mem {
    uint64_t total_kb, free_kb, available_kb;
};
bool read_host_mem(host_mem &out);

// The parsers of the other readers above, over a file's text as read
// (NUL-terminated, possibly cut short), so that any text can be tried on them.
bool parse_host_cpu(const char *text, host_cpu &out);
bool parse_host_mem(const char *text, host_mem &out);

} // namespace rva
