// The cpu lines of /proc/stat: counted, and read into sample arrays, and the system resources
// report built on them.
#pragma once

#include "service/service.h"

#include <cstdint>

// One cpu line of /proc/stat: the seven counters, host order, in the order of the line.
struct cpu_sample {
    uint64_t cpu_user;
    uint64_t cpu_nice;
    uint64_t cpu_system;
    uint64_t cpu_idle;
    uint64_t cpu_iowait;
    uint64_t cpu_irq;
    uint64_t cpu_softirq;
};
static_assert(sizeof(cpu_sample) == 8 * CPU_COUNTERS);

namespace rv {

// The file the handlers sample.
inline constexpr const char *PROC_STAT_PATH = "/proc/stat";

// Number of lines at the head of /proc/stat that begin with "cpu"; 0 when it cannot be opened.
int count_cpu_lines();
// Fills samples[0 .. n-1] from the first n lines of /proc/stat; 0, or -1 when it cannot be
// opened. Records start zeroed; a line without a number keeps its zeros.
int read_cpu_samples(cpu_sample *samples, int n);
// The position just after the text's first word (ended by white space) and the spaces after it.
const char *skip_first_word(const char *text);

// The same readers over any file (tests feed fixtures through these).
int count_cpu_lines_in(const char *path);
int read_cpu_samples_in(const char *path, cpu_sample *samples, int n);

// The counter of one record by index (CPU_USER .. CPU_SOFTIRQ).
uint64_t sample_counter(const cpu_sample &s, int counter);

// One system resources report: load, processes, CPU states of all CPUs (from rec's counters)
// and of each CPU (new minus old), memory; then the send.
void print_stat(rxhandle rx, const sys_stat_rec *rec, const cpu_sample *old_samples,
                const cpu_sample *new_samples, int n);

// The system resources handler sampling the given file in place of /proc/stat.
int show_system_statistics_from(cmd_paraminfo *ctx, const char *stat_path);

} // namespace rv
