// A /proc file read whole, and the scans over its text.
#include "proc/proc_text.h"

#include "proc/pid_list.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace rva::proc_text {

int thread_proc_dir() {
    struct holder {
        int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ~holder() {
            if (fd >= 0) close(fd);
        }
    };
    thread_local holder h;
    return h.fd;
}

// Every file read here is made whole by the kernel for the first read (a seq_file of one
// record, or a sysctl), which hands out as much of it as the buffer takes: a read that comes
// back short had it all, and the read that would say so costs a system call a process. A read
// at offset 0 makes the kernel write the file afresh, so that a file kept open reads as new.
ssize_t read_open(int fd, char *buf, size_t cap) {
    size_t len = 0;
    while (len + 1 < cap) {
        size_t want = cap - 1 - len;
        ssize_t n = pread(fd, buf + len, want, static_cast<off_t>(len));
        if (n < 0) return -1;
        len += static_cast<size_t>(n);
        if (n == 0 || static_cast<size_t>(n) < want) break;
    }
    buf[len] = '\0';
    return static_cast<ssize_t>(len);
}

namespace {

// The same from a file opened for this read alone.
ssize_t read_at(int dir, const char *rel, char *buf, size_t cap) {
    int fd = openat(dir, rel, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t len = read_open(fd, buf, cap);
    int err = errno; // the reader's, not close's
    close(fd);
    errno = err;
    return len;
}

// "PID/file" into rel, the digits written by hand: a printf a process costs as much as its
// parsing. False when it does not fit.
bool pid_path(pid_t pid, const char *file, char (&rel)[48]) {
    char digits[12];
    size_t nd = 0;
    for (auto v = static_cast<unsigned>(pid); nd == 0 || v != 0; v /= 10)
        digits[nd++] = static_cast<char>('0' + v % 10);
    size_t flen = std::strlen(file);
    if (nd + 1 + flen + 1 > sizeof rel) return false;
    size_t at = 0;
    while (nd > 0) rel[at++] = digits[--nd];
    rel[at++] = '/';
    std::memcpy(rel + at, file, flen + 1);
    return true;
}

} // namespace

ssize_t read_small(const char *rel, char *buf, size_t cap) { return read_at(proc_dir(), rel, buf, cap); }

ssize_t read_pid_file(pid_t pid, const char *file, char *buf, size_t cap) {
    char rel[48];
    if (!pid_path(pid, file, rel)) return -1;
    // The reader threads' hot path: each through its own descriptor of /proc.
    return read_at(thread_proc_dir(), rel, buf, cap);
}

int open_pid_file(pid_t pid, const char *file) {
    char rel[48];
    if (!pid_path(pid, file, rel)) return -1;
    return openat(thread_proc_dir(), rel, O_RDONLY | O_CLOEXEC);
}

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

} // namespace rva::proc_text
