// Listing, signalling and reaping the keeper's children.
#include "tree.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rvk {
namespace {

// The whole small file at path into buf (terminated); its length, or -1.
ssize_t read_small(const char *path, char *buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t total = 0;
    // One byte is kept back for the terminator. A read error ends the loop as end of file does, so
    // -1 means only that the open failed, and a failed first read gives 0.
    while (static_cast<size_t>(total) < size - 1) {
        ssize_t n = read(fd, buf + total, size - 1 - static_cast<size_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += n;
    }
    close(fd);
    buf[total] = '\0';
    return total;
}

// The parent and process group of pid from its stat (after the name, which may hold anything);
// false once it is gone.
bool parent_and_group(pid_t pid, pid_t &ppid, pid_t &pgrp) {
    char path[64], text[1024];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    if (read_small(path, text, sizeof text) <= 0) return false;
    // The name may itself hold spaces and parentheses, so the fields are counted from the last
    // one: "42 (a) b) S 7 42" gives state S, parent 7, group 42.
    const char *end_of_name = std::strrchr(text, ')');
    if (end_of_name == nullptr) return false;
    char state;
    int parent, group;
    if (std::sscanf(end_of_name + 1, " %c %d %d", &state, &parent, &group) != 3) return false;
    ppid = parent;
    pgrp = group;
    return true;
}

} // namespace

bool reap(tree &t) {
    for (;;) {
        int status = 0;
        // Each call collects at most one ended child, hence the loop; with WNOHANG, 0 means
        // children remain but none has ended.
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            if (pid == t.service) {
                t.service_ended = true;
                t.service_status = status;
            }
            continue;
        }
        if (pid == 0) return true;
        if (errno == EINTR) continue;
        return false; // ECHILD: none left
    }
}

std::vector<child> children_of(pid_t self) {
    std::vector<child> out;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(self), static_cast<int>(self));
    if (access(path, R_OK) == 0) {
        // Thousands of children fit: a pid is at most 8 characters and a space.
        std::vector<char> text(1 << 16);
        // The buffer starts zeroed, so a failed read leaves an empty text and the list comes back
        // empty.
        read_small(path, text.data(), text.size());
        for (char *p = text.data(); *p != '\0';) {
            char *end;
            long pid = std::strtol(p, &end, 10);
            // "12 34 " yields 12, then 34; the trailing space holds no number, so strtol does not
            // advance and the loop ends.
            if (end == p) break;
            p = end;
            pid_t ppid, pgrp;
            if (pid > 0 && parent_and_group(static_cast<pid_t>(pid), ppid, pgrp)) {
                out.push_back({static_cast<pid_t>(pid), pgrp});
            }
        }
        return out;
    }
    DIR *dir = opendir("/proc");
    if (dir == nullptr) return out;
    while (dirent *d = readdir(dir)) {
        if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
        pid_t pid = static_cast<pid_t>(std::atoi(d->d_name));
        pid_t ppid, pgrp;
        if (parent_and_group(pid, ppid, pgrp) && ppid == self) out.push_back({pid, pgrp});
    }
    closedir(dir);
    return out;
}

void signal_tree(const tree &t, int sig) {
    const pid_t own_group = getpgrp();
    // kill(-1) would reach every process it may signal and kill(0) the keeper's own group, so an
    // unset service and that group are left out.
    if (t.service > 1 && t.service != own_group) kill(-t.service, sig);
    for (const child &c : children_of(t.self)) {
        // Members of the service's group can get sig more than once: from the group kill above, by
        // pid here, and through their group below.
        kill(c.pid, sig);
        if (c.pgrp > 1 && c.pgrp != own_group) kill(-c.pgrp, sig);
    }
}

} // namespace rvk
