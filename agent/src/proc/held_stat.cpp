// A reader thread's held stat files: the last walk's, by pid, and the one being made.
#include "proc/held_stat.h"

#include "proc/proc_text.h"

#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace rva {
namespace {

// Descriptors a reader leaves free below its limit for the files it opens for one read
// (schedstat, statm, syscall) and its /proc.
constexpr rlim_t KEPT_FREE = 64;

struct held_files {
    std::vector<std::pair<pid_t, int>> last; // the last walk's, in pid order
    std::vector<std::pair<pid_t, int>> next; // this walk's, in pid order
    size_t at = 0;                           // the first of last not yet passed
    size_t room = 0;                         // how many this walk may keep
    bool walking = false;
    bool own_table = false; // the thread's descriptors are its own: it may keep files

    ~held_files() {
        for (auto &h : last) close(h.second);
        for (auto &h : next) close(h.second);
    }
};

held_files &mine() {
    thread_local held_files h;
    return h;
}

size_t room_below_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
    return lim.rlim_cur > KEPT_FREE ? static_cast<size_t>(lim.rlim_cur - KEPT_FREE) : 0;
}

// Closes the last walk's files of the pids below pid: gone, or read by another reader now.
void pass_below(held_files &h, pid_t pid) {
    while (h.at < h.last.size() && h.last[h.at].first < pid) close(h.last[h.at++].second);
}

ssize_t read_fresh(held_files &h, pid_t pid, char *buf, size_t cap) {
    int fd = proc_text::open_pid_file(pid, "stat");
    if (fd < 0) return -1;
    ssize_t len = proc_text::read_open(fd, buf, cap);
    int err = errno;
    if (len > 0 && h.walking && h.next.size() < h.room) {
        h.next.emplace_back(pid, fd);
    } else {
        close(fd);
    }
    errno = err;
    return len;
}

} // namespace

void held_stat_allow() { mine().own_table = true; }

void held_stat_walk_begin() {
    held_files &h = mine();
    if (h.walking) held_stat_walk_end();
    h.next.clear();
    h.next.reserve(h.last.size());
    h.at = 0;
    // Other descriptors may have come since the last walk: what it kept counts within the room.
    h.room = h.own_table ? room_below_limit() : 0;
    h.walking = true;
}

ssize_t held_stat_read(pid_t pid, char *buf, size_t cap) {
    held_files &h = mine();
    if (!h.walking) return proc_text::read_pid_file(pid, "stat", buf, cap);
    pass_below(h, pid);
    if (h.at < h.last.size() && h.last[h.at].first == pid) {
        int fd = h.last[h.at++].second;
        ssize_t len = proc_text::read_open(fd, buf, cap);
        if (len > 0) {
            h.next.emplace_back(pid, fd);
            return len;
        }
        // Its process ended (ESRCH): the pid may be another's by now.
        close(fd);
    }
    return read_fresh(h, pid, buf, cap);
}

void held_stat_walk_end() {
    held_files &h = mine();
    if (!h.walking) return;
    for (; h.at < h.last.size(); ++h.at) close(h.last[h.at].second);
    h.last.swap(h.next);
    h.next.clear();
    h.at = 0;
    h.walking = false;
}

void held_stat_drop() {
    held_files &h = mine();
    held_stat_walk_end();
    for (auto &f : h.last) close(f.second);
    h.last.clear();
    h.last.shrink_to_fit();
    h.next.shrink_to_fit();
}

size_t held_stat_count() {
    const held_files &h = mine();
    return h.last.size() + h.next.size();
}

} // namespace rva
