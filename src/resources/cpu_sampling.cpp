// Counting and reading the cpu lines of /proc/stat.
#include "resources/cpu_sampling.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rv {
namespace {

constexpr int LINE_BUF = 256;

// Opens the file, or prints why not and returns null with errno as the open left it, so that
// the caller's error report names the open's failure and not the printing's.
FILE *open_stat(const char *path) {
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) {
        int err = errno;
        std::printf("Failed to open %s: %d(%s)\n", path, err, std::strerror(err));
        errno = err;
    }
    return f;
}

// Reads one line (at most LINE_BUF - 1 characters of it); the rest of a longer line is
// dropped so that it is never taken for the next line. False at end of file.
bool read_line(FILE *f, char (&buf)[LINE_BUF]) {
    if (std::fgets(buf, sizeof buf, f) == nullptr) return false;
    size_t len = std::strlen(buf);
    if (len > 0 && buf[len - 1] != '\n') {
        int c;
        while ((c = std::fgetc(f)) != EOF && c != '\n') {
        }
    }
    return true;
}

// Up to seven numbers, as the scan "%llu %llu ..." takes them, but through strtoull so that an
// out-of-range number saturates instead of being undefined.
void parse_counters(const char *text, cpu_sample &s) {
    uint64_t *fields[CPU_COUNTERS] = {&s.cpu_user,   &s.cpu_nice, &s.cpu_system, &s.cpu_idle,
                                      &s.cpu_iowait, &s.cpu_irq,  &s.cpu_softirq};
    const char *p = text;
    for (uint64_t *field : fields) {
        char *end = nullptr;
        unsigned long long v = std::strtoull(p, &end, 10);
        if (end == p) return;
        *field = v;
        p = end;
    }
}

} // namespace

const char *skip_first_word(const char *text) {
    const char *p = text;
    // The word ends at any white space; only spaces are skipped after it, so a tab stays for
    // the number scan, which passes over it.
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\v' && *p != '\f') ++p;
    while (*p == ' ') ++p;
    return p;
}

uint64_t sample_counter(const cpu_sample &s, int counter) {
    switch (counter) {
    case CPU_USER: return s.cpu_user;
    case CPU_NICE: return s.cpu_nice;
    case CPU_SYSTEM: return s.cpu_system;
    case CPU_IDLE: return s.cpu_idle;
    case CPU_IOWAIT: return s.cpu_iowait;
    case CPU_IRQ: return s.cpu_irq;
    case CPU_SOFTIRQ: return s.cpu_softirq;
    default: return 0;
    }
}

int count_cpu_lines_in(const char *path) {
    FILE *f = open_stat(path);
    if (f == nullptr) return 0;
    char line[LINE_BUF];
    int count = 0;
    while (read_line(f, line) && std::strncmp(line, "cpu", 3) == 0) ++count;
    std::fclose(f);
    return count;
}

int read_cpu_samples_in(const char *path, cpu_sample *samples, int n) {
    for (int i = 0; i < n; ++i) samples[i] = cpu_sample{};
    FILE *f = open_stat(path);
    if (f == nullptr) return -1;
    char line[LINE_BUF];
    // A file that ends early (the CPUs changed since the count) leaves the rest zeroed.
    for (int i = 0; i < n && read_line(f, line); ++i) parse_counters(skip_first_word(line), samples[i]);
    std::fclose(f);
    return 0;
}

int count_cpu_lines() { return count_cpu_lines_in(PROC_STAT_PATH); }

int read_cpu_samples(cpu_sample *samples, int n) { return read_cpu_samples_in(PROC_STAT_PATH, samples, n); }

} // namespace rv
