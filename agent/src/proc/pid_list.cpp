// The processes of /proc by getdents64, and the kernel's pid counters.
#include "proc/pid_list.h"

#include "proc/proc_text.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace rva {
namespace {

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
    int fd = proc_text::thread_proc_dir();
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
        long v = proc_text::read_small("sys/kernel/pid_max", buf, sizeof buf) > 0 ? std::atol(buf) : 0;
        return static_cast<pid_t>(v > 0 && v <= 0x3FFFFFFF ? v : 4194304);
    }();
    return max;
}

bool read_last_pid(pid_t &out) {
    char buf[32];
    if (proc_text::read_small("sys/kernel/ns_last_pid", buf, sizeof buf) <= 0) return false;
    out = static_cast<pid_t>(std::atol(buf));
    return out >= 0;
}

bool pids_may_have_wrapped(pid_t last_before, uint64_t forks_before, pid_t last_now, uint64_t forks_now) {
    // Pids below this are never handed out again once the kernel wrapped (its RESERVED_PIDS).
    constexpr pid_t RESERVED = 300;
    if (last_now < last_before) return true;
    uint64_t to_wrap = static_cast<uint64_t>(pid_max() - last_before) +
                       static_cast<uint64_t>(last_now > RESERVED ? last_now - RESERVED : 0);
    return forks_now - forks_before >= to_wrap;
}

int proc_dir() {
    static const int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd;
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

} // namespace rva
