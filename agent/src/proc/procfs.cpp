// Reading /proc by hand: open, one read into a bounded buffer, a scan over the text.
#include "procfs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace rva {
namespace {

// Reads the file at rel under /proc into buf (at most cap - 1 bytes, then a NUL); its length,
// or -1.
ssize_t read_small(const char *rel, char *buf, size_t cap) {
    int fd = openat(proc_dir(), rel, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t len = 0;
    // Loops because a read may return less than asked. The condition keeps one byte free for the
    // NUL, and text beyond the buffer is dropped without an error, so a caller must size buf for
    // the part it needs.
    while (len + 1 < cap) {
        ssize_t n = read(fd, buf + len, cap - 1 - len);
        // An error midway, such as the process ending after the open, discards what was read and
        // leaves buf without its NUL: callers must not look at it on -1.
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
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
    // Without a digit at p the result is 0 and p stays put, so fields missing at the end of a line
    // read as 0. A '-' stops it as well, which is why signed fields go through parse_i64.
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        // The test comes before the multiplication so nothing wraps: 1844674407370955161 followed
        // by 5 gives exactly UINT64_MAX, followed by 6 it saturates. Once saturated, v stays there
        // while the remaining digits are consumed.
        v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
    }
    return v;
}

int64_t parse_i64(const char *&p) {
    while (*p == ' ') ++p;
    bool neg = *p == '-';
    if (neg) ++p;
    uint64_t magnitude = parse_u64(p);
    // The magnitude is compared before the cast, since 2^63 does not fit in int64_t and could not
    // be negated there.
    if (neg) return magnitude >= uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    return magnitude > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(magnitude);
}

// Stops at a newline or the end without passing it, so skipping on a short line cannot run into
// the next line or out of the buffer.
void skip_field(const char *&p) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0' && *p != '\n') ++p;
}

// The number after "key" at the start of a line of text (for status, meminfo, smaps_rollup).
bool find_kb(const char *text, const char *key, uint64_t &out) {
    // Keys are compared at line starts and carry their colon, so "Pss:" matches neither "SwapPss:"
    // nor "Pss_Dirty:". When no line matches, out keeps its value; callers rely on this by setting
    // a default first.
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

} // namespace

// Opened once, on first use, and kept for the life of the process; callers must not close it. If
// the open failed, the -1 is kept too and the relative openat calls fail.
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

// The result is in ascending pid order, and empty if /proc cannot be opened. A listed process may
// end before its files are read, so later reads have to tolerate failure.
void list_pids(std::vector<pid_t> &out) {
    out.clear();
    DIR *d = opendir("/proc");
    if (d == nullptr) return;
    while (dirent *e = readdir(d)) {
        const char *n = e->d_name;
        if (*n < '1' || *n > '9') continue;
        char *end = nullptr;
        long pid = std::strtol(n, &end, 10);
        // The whole name must be a number, so an entry that merely starts with a digit is left
        // out.
        if (*end == '\0' && pid > 0) out.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    // readdir gives /proc in pid order already; sort only when it did not.
    for (size_t i = 1; i < out.size(); ++i) {
        // One pair out of order is enough to sort the entire list, after which no further check is
        // needed.
        if (out[i - 1] > out[i]) {
            std::qsort(out.data(), out.size(), sizeof(pid_t), [](const void *a, const void *b) {
                pid_t x = *static_cast<const pid_t *>(a), y = *static_cast<const pid_t *>(b);
                return x < y ? -1 : (x > y ? 1 : 0);
            });
            break;
        }
    }
}

// Counts by the first character of the names, without building a list; 0 also stands for a /proc
// that could not be opened.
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
    if (read_pid_file(pid, "stat", buf, sizeof buf) <= 0) return false;
    return parse_proc_stat(buf, pid, out);
}

bool parse_proc_stat(const char *buf, pid_t pid, proc_stat &out) {
    // The name stands between the first '(' and the last ')', and may hold either.
    const char *open = std::strchr(buf, '(');
    // Searching from the end keeps a ')' inside the name: "7 (a) b) S 1" gives the name "a) b" and
    // the state S.
    const char *close_paren = std::strrchr(buf, ')');
    // Requiring the space after the ')' also guarantees that close_paren + 2 is still inside the
    // string, at worst on its NUL. Until this check passes, out is untouched.
    if (open == nullptr || close_paren == nullptr || close_paren < open || close_paren[1] != ' ')
        return false;
    // Zeroing the struct also supplies the NUL after comm, as the copy below leaves at least its
    // last byte alone.
    std::memset(&out, 0, sizeof out);
    out.pid = pid;
    size_t n = static_cast<size_t>(close_paren - open - 1);
    if (n >= sizeof out.comm) n = sizeof out.comm - 1;
    std::memcpy(out.comm, open + 1, n);
    const char *p = close_paren + 2;
    // Reads the letter without moving p; the skip_field that follows steps over it. From here the
    // calls must stay in the order of the fields, since each one leaves p where the next begins.
    out.state = *p;
    skip_field(p);                                       // 3 state
    out.ppid = static_cast<pid_t>(parse_i64(p));         // 4
    skip_field(p);                                       // 5 pgrp
    skip_field(p);                                       // 6 session
    // The kernel prints this field signed, so a device number with its top bit set appears
    // negative; the cast brings the original 32 bits back for tty_name.
    out.tty_nr = static_cast<uint32_t>(parse_i64(p));    // 7
    for (int f = 8; f <= 13; ++f) skip_field(p);
    out.utime = parse_u64(p);                            // 14
    out.stime = parse_u64(p);                            // 15
    for (int f = 16; f <= 19; ++f) skip_field(p);
    out.num_threads = static_cast<uint32_t>(parse_i64(p)); // 20
    skip_field(p);                                       // 21 itrealvalue
    out.starttime = parse_u64(p);                        // 22
    out.vsize = parse_u64(p);                            // 23
    // Counted in pages, unlike vsize, which is in bytes.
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
    // Called just to move p past the second number.
    parse_u64(p); // time waiting on a run queue
    slices = parse_u64(p);
    return true;
}

// The schedstat file directly under a pid covers its main thread alone, so a process with several
// threads is summed over its task folder. With one thread, the single file gives the same answer
// without a folder walk.
bool read_process_schedstat(pid_t pid, uint32_t num_threads, uint64_t &run_ns, uint64_t &slices) {
    if (num_threads <= 1) return read_schedstat(pid, run_ns, slices);
    char rel[32];
    std::snprintf(rel, sizeof rel, "%d/task", static_cast<int>(pid));
    int dfd = openat(proc_dir(), rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    // On success the DIR owns dfd and closedir closes it; on failure it is still ours to close.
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
        // Opened relative to dfd, which stays valid until closedir.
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
        // Tells a process whose threads have not run yet (true, with zeros) from one where no
        // thread could be read (false).
        any = true;
    }
    closedir(d);
    return any;
}

bool read_vm_rss_kb(pid_t pid, uint64_t &kb) {
    char buf[4096];
    if (read_pid_file(pid, "status", buf, sizeof buf) <= 0) return false;
    // A process without a VmRSS line, such as a kernel thread, yields 0 and still counts as read.
    kb = 0;
    find_kb(buf, "VmRSS:", kb);
    return true;
}

bool read_syscall_regs(pid_t pid, uint64_t &sp, uint64_t &pc) {
    char buf[256];
    if (read_pid_file(pid, "syscall", buf, sizeof buf) <= 0) return false;
    return parse_syscall_regs(buf, sp, pc);
}

bool parse_syscall_regs(const char *buf, uint64_t &sp, uint64_t &pc) {
    // A process on a CPU shows no registers; sp and pc are left as they were.
    if (std::strncmp(buf, "running", 7) == 0) return false;
    // "nr args... sp pc" or "-1 sp pc": the last two words.
    const char *words[10];
    // The longest form has nine words: the call number, six arguments, sp and pc.
    int count = 0;
    for (const char *p = buf; *p != '\0' && count < 10;) {
        while (*p == ' ' || *p == '\n') ++p;
        if (*p == '\0') break;
        words[count++] = p;
        while (*p != ' ' && *p != '\n' && *p != '\0') ++p;
    }
    if (count < 3) return false;
    // Counting from the end serves both forms: for "-1 0x7ffc10 0x7f20" count is 3, so sp is
    // words[1] and pc words[2]. Base 16 accepts the 0x prefix and stops at the space.
    sp = std::strtoull(words[count - 2], nullptr, 16);
    pc = std::strtoull(words[count - 1], nullptr, 16);
    return true;
}

bool read_as_limit_kb(pid_t pid, uint64_t &kb) {
    char buf[2048];
    if (read_pid_file(pid, "limits", buf, sizeof buf) <= 0) return false;
    return parse_as_limit_kb(buf, kb);
}

bool parse_as_limit_kb(const char *buf, uint64_t &kb) {
    const char *line = std::strstr(buf, "Max address space");
    if (line == nullptr) return false;
    // The first column after the label is the soft limit; the hard one behind it is not read.
    const char *p = line + std::strlen("Max address space");
    while (*p == ' ') ++p;
    if (std::strncmp(p, "unlimited", 9) == 0) {
        kb = 0xFFFFFFFFull;
    } else {
        // The file gives bytes: 8589934592 becomes 8388608.
        kb = parse_u64(p) / 1024;
    }
    return true;
}

bool read_mem_usage(pid_t pid, char *name, size_t name_size, uint64_t &virt_kb, uint64_t &pss_kb,
                    uint64_t &rss_kb, bool &pss_read) {
    char buf[4096];
    if (read_pid_file(pid, "status", buf, sizeof buf) <= 0) return false;
    char rollup[4096];
    // Reading smaps_rollup may be refused or fail while status is readable; that is not an error,
    // and parse_mem_usage gets a null rollup instead.
    bool have_rollup = read_pid_file(pid, "smaps_rollup", rollup, sizeof rollup) > 0;
    return parse_mem_usage(buf, have_rollup ? rollup : nullptr, name, name_size, virt_kb, pss_kb,
                           rss_kb, pss_read);
}

bool parse_mem_usage(const char *buf, const char *rollup, char *name, size_t name_size,
                     uint64_t &virt_kb, uint64_t &pss_kb, uint64_t &rss_kb, bool &pss_read) {
    // Without a Name line at the very start, name is not written, so the caller's earlier content
    // remains.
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
    // The resident size is the fallback for the share: with 1200 kB resident and no rollup, pss_kb
    // is 1200 and pss_read false, marking it as a substitute.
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
    // The minor number is split: its low 8 bits are bits 0-7, the rest sits above the major from
    // bit 20 up. So 0x8803 is major 136, minor 3, or pts/3, and bit 20 alone is minor 256.
    unsigned minor = (tty_nr & 0xFFu) | ((tty_nr >> 12) & 0xFFF00u);
    if (tty_nr == 0) {
        std::snprintf(out, size, "?");
    } else if (major >= 136 && major <= 143) {
        // Eight majors of 256 terminals follow one another: major 137, minor 4 is pts/260.
        std::snprintf(out, size, "pts/%u", minor + (major - 136) * 256);
    } else if (major == 4 && minor < 64) {
        std::snprintf(out, size, "tty%u", minor);
    } else if (major == 4) {
        // Major 4 is shared: minors below 64 are virtual consoles, and serial lines start at 64,
        // which is ttyS0.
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
    // Allocated once per thread and reused, which keeps a buffer this large off the stack and lets
    // threads read at the same time without a lock.
    thread_local std::unique_ptr<char[]> buf(new char[cap]);
    if (read_small("stat", buf.get(), cap) <= 0) return false;
    return parse_host_cpu(buf.get(), out);
}

bool parse_host_cpu(const char *buf, host_cpu &out) {
    std::memset(&out, 0, sizeof out);
    const char *p = buf;
    // The space matters: it picks the line of totals rather than "cpu0" and its like.
    if (std::strncmp(p, "cpu ", 4) != 0) return false;
    p += 3;
    // If the kernel prints fewer columns than there are counters, parse_u64 stays at the newline
    // and the rest become 0.
    for (uint64_t &c : out.counters) c = parse_u64(p);
    // The leading newline ties the match to a line start. If the line is absent, procs_running
    // keeps the 0 from the memset.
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
        // A failure at the second or third number leaves the earlier ones already written to out.
        if (*p < '0' || *p > '9') return false;
        out.whole[i] = static_cast<uint32_t>(parse_u64(p));
        uint32_t hundredths = 0;
        if (*p == '.') {
            ++p;
            int digits = 0;
            while (*p >= '0' && *p <= '9') {
                // Digits past the second are consumed but dropped, not rounded: "2.347" gives 34.
                // A single digit is scaled below, so "1.5" gives 50 and "0.05" gives 5.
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
    // Older kernels have no MemAvailable line; free memory then stands in, a lower figure as it
    // leaves out reclaimable cache.
    if (!find_kb(buf, "MemAvailable:", out.available_kb)) out.available_kb = out.free_kb;
    return true;
}

} // namespace rva
