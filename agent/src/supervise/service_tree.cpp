// Ending what a dead keeper left: the service's cgroup, and the walk of the agent's orphans.
#include "service_tree.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace rva {
namespace {

using steady = std::chrono::steady_clock;

// The whole small file at path ("" when it cannot be read).
std::string read_small(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20);)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

bool write_small(const std::string &path, const char *text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    close(fd);
    return ok;
}

// Where the cgroup2 hierarchy is mounted ("" when it is not).
std::string cgroup2_mount() {
    std::string text = read_small("/proc/self/mountinfo");
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
        // id parent major:minor root mountpoint ...
        char root[512], point[512];
        if (std::sscanf(line.c_str(), "%*s %*s %*s %511s %511s", root, point) == 2 && std::strcmp(root, "/") == 0)
            return point;
    }
    return "";
}

// The agent's own cgroup folder when it is delegated to the agent, else "".
std::string own_delegated_cgroup() {
    std::string text = read_small("/proc/self/cgroup");
    size_t at = text.find("0::");
    if (at != 0 && (at == std::string::npos || text[at - 1] != '\n')) return "";
    std::string rel = text.substr(at + 3, text.find('\n', at) - at - 3);
    std::string mount = cgroup2_mount();
    if (mount.empty() || rel.empty() || rel.find("..") != std::string::npos) return "";
    std::string dir = rel == "/" ? mount : mount + rel;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
    char mark[8] = {};
    bool marked = getxattr(dir.c_str(), "trusted.delegate", mark, sizeof mark - 1) > 0 ||
                  getxattr(dir.c_str(), "user.delegate", mark, sizeof mark - 1) > 0;
    // The root of the agent's cgroup namespace (a container's) is the agent's to divide, as is
    // one its manager marked delegated or gave to the agent's user.
    bool delegated = rel == "/" || (marked && mark[0] == '1') || (geteuid() != 0 && st.st_uid == geteuid());
    return delegated ? dir : "";
}

std::atomic<unsigned> starts{0};

// The children of this process (of each of its threads), from /proc.
std::vector<pid_t> own_children() {
    std::vector<pid_t> out;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return out;
    while (dirent *t = readdir(tasks)) {
        if (t->d_name[0] < '1' || t->d_name[0] > '9') continue;
        std::string text = read_small(std::string("/proc/self/task/") + t->d_name + "/children");
        const char *p = text.c_str();
        for (char *end; *p != '\0'; p = end) {
            long pid = std::strtol(p, &end, 10);
            if (end == p) break;
            if (pid > 0) out.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(tasks);
    return out;
}

} // namespace

bool service_cgroup_make(const std::string &name, std::string &path, int &dir_fd) {
    dir_fd = -1;
    path.clear();
    static const std::string base = own_delegated_cgroup();
    if (base.empty()) return false;
    std::string safe;
    for (char c : name) safe += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
    std::string dir = base + "/rvagent-" + std::to_string(getpid()) + "-" + safe + "-" + std::to_string(++starts);
    if (mkdir(dir.c_str(), 0755) != 0) return false;
    dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        rmdir(dir.c_str());
        return false;
    }
    path = dir;
    return true;
}

void service_cgroups_tidy() {
    std::string base = own_delegated_cgroup();
    DIR *d = base.empty() ? nullptr : opendir(base.c_str());
    if (d == nullptr) return;
    while (dirent *e = readdir(d)) {
        long agent = 0;
        if (std::sscanf(e->d_name, "rvagent-%ld-", &agent) != 1 || agent <= 0) continue;
        if (agent == getpid() || kill(static_cast<pid_t>(agent), 0) == 0 || errno != ESRCH) continue;
        rmdir((base + "/" + e->d_name).c_str()); // fails while something still runs in it
    }
    closedir(d);
}

pid_t fork_into(int dir_fd, bool &in_cgroup) {
    in_cgroup = false;
    if (dir_fd >= 0) {
        clone_args args{};
        args.flags = CLONE_INTO_CGROUP;
        args.exit_signal = SIGCHLD;
        args.cgroup = static_cast<uint64_t>(dir_fd);
        long pid = syscall(SYS_clone3, &args, sizeof args);
        if (pid >= 0) {
            in_cgroup = true;
            return static_cast<pid_t>(pid);
        }
    }
    return fork();
}

bool service_cgroup_end(const std::string &path, std::chrono::milliseconds wait, std::string &err) {
    if (!write_small(path + "/cgroup.kill", "1")) {
        // A kernel before cgroup.kill: each process in it, until none is left.
        std::string procs = read_small(path + "/cgroup.procs");
        for (const char *p = procs.c_str(); *p != '\0';) {
            char *end;
            long pid = std::strtol(p, &end, 10);
            if (end == p) break;
            if (pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
            p = end;
        }
    }
    auto deadline = steady::now() + wait;
    while (rmdir(path.c_str()) != 0) {
        if (errno == ENOENT) return true;
        if (errno != EBUSY || steady::now() >= deadline) {
            err = "cannot remove the cgroup " + path + ": " + std::strerror(errno);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void become_orphans_reaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

int end_orphans(const std::vector<pid_t> &keepers, std::chrono::milliseconds wait) {
    int killed = 0;
    const pid_t own_group = getpgrp();
    auto deadline = steady::now() + wait;
    for (;;) {
        std::vector<pid_t> orphans;
        for (pid_t pid : own_children()) {
            if (std::find(keepers.begin(), keepers.end(), pid) == keepers.end()) orphans.push_back(pid);
        }
        if (orphans.empty()) return killed;
        for (pid_t pid : orphans) {
            pid_t group = getpgid(pid);
            if (group > 1 && group != own_group) kill(-group, SIGKILL);
            kill(pid, SIGKILL);
            ++killed;
        }
        // Reaped one by one: once each is, whatever it left has come to the agent too.
        for (pid_t pid : orphans) {
            while (waitpid(pid, nullptr, WNOHANG) == 0 && steady::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (steady::now() >= deadline) return killed;
    }
}

} // namespace rva
