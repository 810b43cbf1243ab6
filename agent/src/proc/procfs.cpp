// One process's files of /proc, each read whole into a bounded buffer and scanned by hand.
#include "procfs.h"

#include "proc/held_stat.h"
#include "proc/proc_text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace rva {

using proc_text::find_kb;
using proc_text::parse_i64;
using proc_text::parse_u64;
using proc_text::read_pid_file;
using proc_text::skip_field;

namespace {

bool read_stat_with(pid_t pid, proc_stat &out, bool held) {
    char buf[1024];
    // Only a process that is gone has no stat: a read that fails for want of memory or
    // descriptors is tried again, so that a listing never leaves out a living process.
    ssize_t got = -1;
    for (int attempt = 0; attempt < 3 && got <= 0; ++attempt) {
        got = held ? held_stat_read(pid, buf, sizeof buf) : read_pid_file(pid, "stat", buf, sizeof buf);
        if (got < 0 && (errno == ENOENT || errno == ESRCH)) return false;
    }
    if (got <= 0) return false;
    return parse_proc_stat(buf, pid, out);
}

} // namespace

bool read_proc_stat(pid_t pid, proc_stat &out) { return read_stat_with(pid, out, false); }

bool read_proc_stat_held(pid_t pid, proc_stat &out) { return read_stat_with(pid, out, true); }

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

bool read_process_schedstat(pid_t pid, uint32_t num_threads, uint64_t &run_ns, uint64_t &slices) {
    if (num_threads <= 1) return read_schedstat(pid, run_ns, slices);
    char rel[32];
    std::snprintf(rel, sizeof rel, "%d/task", static_cast<int>(pid));
    int dfd = openat(proc_text::thread_proc_dir(), rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    // A process without a VmRSS line, such as a kernel thread, yields 0 and still counts as read.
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

long clock_ticks() {
    static const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    return hz;
}

long page_kb() {
    static const long kb = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) / 1024 : 4;
    return kb;
}

} // namespace rva
