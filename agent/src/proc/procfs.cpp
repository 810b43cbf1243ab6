// Reading /proc by hand: open, one read into a bounded buffer, a scan over the text.
#include "procfs.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace rva {
namespace {

// Reads the file at rel under /proc into buf (at most cap - 1 bytes, then a NUL); its length,
// or -1. Every file read here is made whole by the kernel for the first read (a seq_file of one
// record, or a sysctl), which hands out as much of it as the buffer takes: a read that comes
// back short had it all, and the read that would say so costs a system call a process.
ssize_t read_small(const char *rel, char *buf, size_t cap) {
    int fd = openat(proc_dir(), rel, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t len = 0;
    while (len + 1 < cap) {
        size_t want = cap - 1 - len;
        ssize_t n = read(fd, buf + len, want);
        if (n < 0) {
            int err = errno; // the reader's, not close's
            close(fd);
            errno = err;
            return -1;
        }
        len += static_cast<size_t>(n);
        if (n == 0 || static_cast<size_t>(n) < want) break;
    }
    close(fd);
    buf[len] = '\0';
    return static_cast<ssize_t>(len);
}

ssize_t read_pid_file(pid_t pid, const char *file, char *buf, size_t cap) {
    char rel[48];
    std::snprintf(rel, sizeof rel, "%d/%s", static_cast<int>(pid), file);
    return read_small(rel, buf, cap);
}

// A number too large for its type saturates, as the kernel never writes one; what is read stays
// a defined value whatever the text holds.
uint64_t parse_u64(const char *&p) {
    while (*p == ' ') ++p;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
    }
    return v;
}

int64_t parse_i64(const char *&p) {
    while (*p == ' ') ++p;
    bool neg = *p == '-';
    if (neg) ++p;
    uint64_t magnitude = parse_u64(p);
    if (neg) return magnitude >= uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    return magnitude > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(magnitude);
}

void skip_field(const char *&p) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0' && *p != '\n') ++p;
}

// The number after "key" at the start of a line of text (for status, meminfo, smaps_rollup).
bool find_kb(const char *text, const char *key, uint64_t &out) {
    size_t klen = std::strlen(key);
    for (const char *p = text; p != nullptr && *p != '\0';) {
        if (std::strncmp(p, key, klen) == 0) {
            const char *q = p + klen;
            while (*q == ' ' || *q == '\t') ++q;
            out = parse_u64(q);
            return true;
        }
        p = std::strchr(p, '\n');
        if (p != nullptr) ++p;
    }
    return false;
}

// What getdents64 writes: the kernel's struct linux_dirent64.
struct dirent64_head {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// A directory entry's pid, or 0 for a name that is not one.
pid_t pid_of(const char *n) {
    if (*n < '1' || *n > '9') return 0;
    long v = 0;
    for (; *n >= '0' && *n <= '9'; ++n) {
        v = v * 10 + (*n - '0');
        if (v > 0x7FFFFFFF) return 0;
    }
    return *n == '\0' ? static_cast<pid_t>(v) : 0;
}

// /proc lists process p at directory position PID_POSITION + p (its FIRST_PROCESS_ENTRY + 2,
// the same since Linux 2.6); the first stretch read checks that seeking there lands on p.
constexpr off_t PID_POSITION = 258;
std::atomic<int> seeking{0}; // 0: not checked yet, 1: lands where it should, -1: does not

// /proc opened by this thread: a directory's position belongs to its descriptor.
int thread_proc_fd() {
    struct holder {
        int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ~holder() {
            if (fd >= 0) close(fd);
        }
    };
    thread_local holder h;
    return h.fd;
}

// The first pid of /proc at or after position at, or 0 at the end (or on a failure).
pid_t first_pid_from(int fd, off_t at) {
    alignas(8) char buf[1024];
    if (lseek(fd, at, SEEK_SET) < 0) return 0;
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) return 0;
        for (long i = 0; i < n;) {
            const auto *d = reinterpret_cast<const dirent64_head *>(buf + i);
            i += d->d_reclen;
            pid_t p = pid_of(d->d_name);
            if (p != 0) return p;
        }
    }
}

// Whether seeking to a pid's position lands on it: tried on a few pids that exist, once.
bool seeking_lands(int fd) {
    int state = seeking.load();
    if (state != 0) return state > 0;
    std::vector<pid_t> all;
    list_pids(all);
    bool ok = !all.empty();
    for (size_t k = 1; ok && k <= 3 && !all.empty(); ++k) {
        pid_t p = all[all.size() * k / 4 < all.size() ? all.size() * k / 4 : all.size() - 1];
        pid_t got = first_pid_from(fd, PID_POSITION + p);
        // A process that ended meanwhile leaves the next one there; one that exists must be found.
        if (got != p && (kill(p, 0) == 0 || errno == EPERM)) ok = false;
        if (got != 0 && got < p) ok = false;
    }
    seeking.store(ok ? 1 : -1);
    return ok;
}

} // namespace

void list_pids_in(pid_t lo, pid_t hi, std::vector<pid_t> &out) {
    int fd = thread_proc_fd();
    if (fd < 0) return;
    off_t at = seeking_lands(fd) && lo > 0 ? PID_POSITION + lo : 0;
    if (lseek(fd, at, SEEK_SET) < 0) return;
    // A small buffer: what the kernel lists beyond hi before the read ends costs as much as
    // what is kept.
    alignas(8) char buf[2048];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) return;
        for (long i = 0; i < n;) {
            const auto *d = reinterpret_cast<const dirent64_head *>(buf + i);
            i += d->d_reclen;
            pid_t p = pid_of(d->d_name);
            if (p == 0 || p < lo) continue;
            if (hi != 0 && p >= hi) return;
            out.push_back(p);
        }
    }
}

pid_t pid_max() {
    static const pid_t max = [] {
        char buf[32];
        long v = read_small("sys/kernel/pid_max", buf, sizeof buf) > 0 ? std::atol(buf) : 0;
        return static_cast<pid_t>(v > 0 && v <= 0x3FFFFFFF ? v : 4194304);
    }();
    return max;
}

bool read_last_pid(pid_t &out) {
    char buf[32];
    if (read_small("sys/kernel/ns_last_pid", buf, sizeof buf) <= 0) return false;
    out = static_cast<pid_t>(std::atol(buf));
    return out >= 0;
}

int proc_dir() {
    static const int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

long clock_ticks() {
    static const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    return hz;
}

long page_kb() {
    static const long kb = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) / 1024 : 4;
    return kb;
}

void list_pids(std::vector<pid_t> &out) {
    out.clear();
    DIR *d = opendir("/proc");
    if (d == nullptr) return;
    while (dirent *e = readdir(d)) {
        const char *n = e->d_name;
        if (*n < '1' || *n > '9') continue;
        char *end = nullptr;
        long pid = std::strtol(n, &end, 10);
        if (*end == '\0' && pid > 0) out.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    // readdir gives /proc in pid order already; sort only when it did not.
    for (size_t i = 1; i < out.size(); ++i) {
        if (out[i - 1] > out[i]) {
            std::qsort(out.data(), out.size(), sizeof(pid_t), [](const void *a, const void *b) {
                pid_t x = *static_cast<const pid_t *>(a), y = *static_cast<const pid_t *>(b);
                return x < y ? -1 : (x > y ? 1 : 0);
            });
            break;
        }
    }
}

uint32_t count_processes() {
    uint32_t n = 0;
    DIR *d = opendir("/proc");
    if (d == nullptr) return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
    }
    closedir(d);
    return n;
}

bool read_proc_stat(pid_t pid, proc_stat &out) {
    char buf[1024];
    // Only a process that is gone has no stat: a read that fails for want of memory or
    // descriptors is tried again, so that a listing never leaves out a living process.
    ssize_t got = -1;
    for (int attempt = 0; attempt < 3 && got <= 0; ++attempt) {
        got = read_pid_file(pid, "stat", buf, sizeof buf);
        if (got < 0 && (errno == ENOENT || errno == ESRCH)) return false;
    }
    if (got <= 0) return false;
    return parse_proc_stat(buf, pid, out);
}

bool parse_proc_stat(const char *buf, pid_t pid, proc_stat &out) {
    // The name stands between the first '(' and the last ')', and may hold either.
    const char *open = std::strchr(buf, '(');
    const char *close_paren = std::strrchr(buf, ')');
    if (open == nullptr || close_paren == nullptr || close_paren < open || close_paren[1] != ' ')
        return false;
    std::memset(&out, 0, sizeof out);
    out.pid = pid;
    size_t n = static_cast<size_t>(close_paren - open - 1);
    if (n >= sizeof out.comm) n = sizeof out.comm - 1;
    std::memcpy(out.comm, open + 1, n);
    const char *p = close_paren + 2;
    out.state = *p;
    skip_field(p);                                       // 3 state
    out.ppid = static_cast<pid_t>(parse_i64(p));         // 4
    skip_field(p);                                       // 5 pgrp
    skip_field(p);                                       // 6 session
    out.tty_nr = static_cast<uint32_t>(parse_i64(p));    // 7
    for (int f = 8; f <= 13; ++f) skip_field(p);
    out.utime = parse_u64(p);                            // 14
    out.stime = parse_u64(p);                            // 15
    for (int f = 16; f <= 19; ++f) skip_field(p);
    out.num_threads = static_cast<uint32_t>(parse_i64(p)); // 20
    skip_field(p);                                       // 21 itrealvalue
    out.starttime = parse_u64(p);                        // 22
    out.vsize = parse_u64(p);                            // 23
    out.rss_pages = static_cast<uint64_t>(parse_i64(p)); // 24
    for (int f = 25; f <= 27; ++f) skip_field(p);
    out.startstack = parse_u64(p);                       // 28
    for (int f = 29; f <= 38; ++f) skip_field(p);
    out.processor = static_cast<int32_t>(parse_i64(p));  // 39
    return true;
}

bool read_schedstat(pid_t pid, uint64_t &run_ns, uint64_t &slices) {
    char buf[128];
    if (read_pid_file(pid, "schedstat", buf, sizeof buf) <= 0) return false;
    return parse_schedstat(buf, run_ns, slices);
}

bool parse_schedstat(const char *buf, uint64_t &run_ns, uint64_t &slices) {
    const char *p = buf;
    run_ns = parse_u64(p);
    parse_u64(p); // time waiting on a run queue
    slices = parse_u64(p);
    return true;
}

bool read_process_schedstat(pid_t pid, uint32_t num_threads, uint64_t &run_ns, uint64_t &slices) {
    if (num_threads <= 1) return read_schedstat(pid, run_ns, slices);
    char rel[32];
    std::snprintf(rel, sizeof rel, "%d/task", static_cast<int>(pid));
    int dfd = openat(proc_dir(), rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    DIR *d = fdopendir(dfd);
    if (d == nullptr) {
        close(dfd);
        return false;
    }
    run_ns = slices = 0;
    bool any = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        char file[sizeof e->d_name + 16];
        std::snprintf(file, sizeof file, "%s/schedstat", e->d_name);
        int fd = openat(dfd, file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue; // the thread ended since the folder was read
        char buf[128];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n <= 0) continue;
        buf[n] = '\0';
        uint64_t thread_ns = 0, thread_slices = 0;
        parse_schedstat(buf, thread_ns, thread_slices);
        run_ns += thread_ns;
        slices += thread_slices;
        any = true;
    }
    closedir(d);
    return any;
}

bool read_vm_rss_kb(pid_t pid, uint64_t &kb) {
    char buf[4096];
    if (read_pid_file(pid, "status", buf, sizeof buf) <= 0) return false;
    kb = 0;
    find_kb(buf, "VmRSS:", kb);
    return true;
}

bool read_statm_rss_kb(pid_t pid, uint64_t &kb) {
    char buf[256];
    if (read_pid_file(pid, "statm", buf, sizeof buf) <= 0) return false;
    const char *p = buf;
    parse_u64(p); // size
    kb = parse_u64(p) * static_cast<uint64_t>(page_kb());
    return true;
}

bool read_process_cpu_ns(pid_t pid, uint64_t &ns) {
    if (pid <= 0) return false;
    // The kernel's clock id of a process's CPU time (what clock_getcpuclockid makes): the pid,
    // inverted, above three bits that say "the whole process, scheduler time".
    constexpr clockid_t PROCESS_SCHED_CLOCK = 2;
    clockid_t id = static_cast<clockid_t>((~static_cast<clockid_t>(pid)) * 8) | PROCESS_SCHED_CLOCK;
    timespec t{};
    if (clock_gettime(id, &t) != 0) return false;
    ns = static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
    return true;
}

bool read_syscall_regs(pid_t pid, uint64_t &sp, uint64_t &pc) {
    char buf[256];
    if (read_pid_file(pid, "syscall", buf, sizeof buf) <= 0) return false;
    return parse_syscall_regs(buf, sp, pc);
}

bool parse_syscall_regs(const char *buf, uint64_t &sp, uint64_t &pc) {
    if (std::strncmp(buf, "running", 7) == 0) return false;
    // "nr args... sp pc" or "-1 sp pc": the last two words.
    const char *words[10];
    int count = 0;
    for (const char *p = buf; *p != '\0' && count < 10;) {
        while (*p == ' ' || *p == '\n') ++p;
        if (*p == '\0') break;
        words[count++] = p;
        while (*p != ' ' && *p != '\n' && *p != '\0') ++p;
    }
    if (count < 3) return false;
    sp = std::strtoull(words[count - 2], nullptr, 16);
    pc = std::strtoull(words[count - 1], nullptr, 16);
    return true;
}

bool read_as_limit_kb(pid_t pid, uint64_t &kb) {
    rlimit r{};
    if (prlimit(pid, RLIMIT_AS, nullptr, &r) == 0) {
        kb = r.rlim_cur == RLIM_INFINITY ? 0xFFFFFFFFull : r.rlim_cur / 1024;
        return true;
    }
    if (errno == ESRCH) return false;
    return read_as_limit_kb_text(pid, kb);
}

bool read_as_limit_kb_text(pid_t pid, uint64_t &kb) {
    char buf[2048];
    if (read_pid_file(pid, "limits", buf, sizeof buf) <= 0) return false;
    return parse_as_limit_kb(buf, kb);
}

bool parse_as_limit_kb(const char *buf, uint64_t &kb) {
    const char *line = std::strstr(buf, "Max address space");
    if (line == nullptr) return false;
    const char *p = line + std::strlen("Max address space");
    while (*p == ' ') ++p;
    if (std::strncmp(p, "unlimited", 9) == 0) {
        kb = 0xFFFFFFFFull;
    } else {
        kb = parse_u64(p) / 1024;
    }
    return true;
}

bool read_mem_usage(pid_t pid, char *name, size_t name_size, uint64_t &virt_kb, uint64_t &pss_kb,
                    uint64_t &rss_kb, bool &pss_read, int &rollup_errno) {
    char buf[4096];
    if (read_pid_file(pid, "status", buf, sizeof buf) <= 0) return false;
    char rollup[4096];
    ssize_t got = read_pid_file(pid, "smaps_rollup", rollup, sizeof rollup);
    rollup_errno = got < 0 ? errno : 0;
    bool have_rollup = got > 0;
    return parse_mem_usage(buf, have_rollup ? rollup : nullptr, name, name_size, virt_kb, pss_kb,
                           rss_kb, pss_read);
}

bool parse_mem_usage(const char *buf, const char *rollup, char *name, size_t name_size,
                     uint64_t &virt_kb, uint64_t &pss_kb, uint64_t &rss_kb, bool &pss_read) {
    if (std::strncmp(buf, "Name:", 5) == 0 && name_size > 0) {
        const char *p = buf + 5;
        while (*p == ' ' || *p == '\t') ++p;
        size_t n = std::strcspn(p, "\n");
        if (n >= name_size) n = name_size - 1;
        std::memcpy(name, p, n);
        name[n] = '\0';
    }
    virt_kb = rss_kb = 0;
    find_kb(buf, "VmSize:", virt_kb);
    find_kb(buf, "VmRSS:", rss_kb);
    pss_kb = rss_kb;
    if (rollup != nullptr) {
        find_kb(rollup, "Pss:", pss_kb);
        pss_read = true;
    } else {
        pss_read = rss_kb == 0; // a kernel thread has no memory to share: nothing is missing
    }
    return true;
}

void tty_name(uint32_t tty_nr, char *out, size_t size) {
    unsigned major = (tty_nr >> 8) & 0xFFFu;
    unsigned minor = (tty_nr & 0xFFu) | ((tty_nr >> 12) & 0xFFF00u);
    if (tty_nr == 0) {
        if (size >= 2) std::memcpy(out, "?", 2); // most processes: no printf for them
        else if (size == 1) out[0] = '\0';
    } else if (major >= 136 && major <= 143) {
        std::snprintf(out, size, "pts/%u", minor + (major - 136) * 256);
    } else if (major == 4 && minor < 64) {
        std::snprintf(out, size, "tty%u", minor);
    } else if (major == 4) {
        std::snprintf(out, size, "ttyS%u", minor - 64);
    } else if (major == 5 && minor == 1) {
        std::snprintf(out, size, "console");
    } else if (major == 5 && minor == 0) {
        std::snprintf(out, size, "tty");
    } else {
        std::snprintf(out, size, "%u,%u", major, minor);
    }
}

bool read_host_cpu(host_cpu &out) {
    // /proc/stat grows with the number of CPUs and interrupts.
    constexpr size_t cap = 256 * 1024;
    thread_local std::unique_ptr<char[]> buf(new char[cap]);
    if (read_small("stat", buf.get(), cap) <= 0) return false;
    return parse_host_cpu(buf.get(), out);
}

bool parse_host_cpu(const char *buf, host_cpu &out) {
    std::memset(&out, 0, sizeof out);
    const char *p = buf;
    if (std::strncmp(p, "cpu ", 4) != 0) return false;
    p += 3;
    for (uint64_t &c : out.counters) c = parse_u64(p);
    const char *forks = std::strstr(p, "\nprocesses ");
    if (forks != nullptr) {
        const char *q = forks + std::strlen("\nprocesses ");
        out.forks = parse_u64(q);
    }
    const char *running = std::strstr(p, "\nprocs_running ");
    if (running != nullptr) {
        const char *q = running + std::strlen("\nprocs_running ");
        out.procs_running = static_cast<uint32_t>(parse_u64(q));
    }
    return true;
}

bool parse_loadavg(const char *text, host_load &out) {
    const char *p = text;
    for (int i = 0; i < 3; ++i) {
        while (*p == ' ') ++p;
        if (*p < '0' || *p > '9') return false;
        out.whole[i] = static_cast<uint32_t>(parse_u64(p));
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
    if (read_small("loadavg", buf, sizeof buf) <= 0) return false;
    return parse_loadavg(buf, out);
}

bool read_host_mem(host_mem &out) {
    char buf[8192];
    if (read_small("meminfo", buf, sizeof buf) <= 0) return false;
    return parse_host_mem(buf, out);
}

bool parse_host_mem(const char *buf, host_mem &out) {
    out = host_mem{0, 0, 0};
    find_kb(buf, "MemTotal:", out.total_kb);
    find_kb(buf, "MemFree:", out.free_kb);
    if (!find_kb(buf, "MemAvailable:", out.available_kb)) out.available_kb = out.free_kb;
    return true;
}

} // namespace rva
