// The agent's state directory and its locks.
#include "own_files.h"

#include <runview/path_trust.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rva {
namespace {

// Creates the missing parents of dir (0755), then dir itself with mode; true when dir was made.
bool make_dir(const std::string &dir, mode_t mode, bool &made, std::string &err) {
    made = false;
    // Starts at 1 so that the leading slash is not taken for a parent: "/var/lib/rv" makes "/var",
    // then "/var/lib", and leaves the last part to the mkdir below.
    for (size_t at = 1; at < dir.size(); ++at) {
        if (dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            err = part + ": " + std::strerror(errno);
            return false;
        }
    }
    if (mkdir(dir.c_str(), mode) == 0) {
        made = true;
        return true;
    }
    // An existing entry keeps its mode and made stays false. It may also be a file or a link,
    // which this does not tell apart; the caller has to check.
    if (errno == EEXIST) return true;
    err = dir + ": " + std::strerror(errno);
    return false;
}

// How long a lock whose agent is gone may stay held by the agent's children on their way to exec.
constexpr auto LOCK_HANDOVER_WAIT = std::chrono::seconds(2);

// The pid its holder wrote into a lock file, or 0.
long holder_of(int fd) {
    // One byte is kept back so that the text always ends in a NUL for strtol.
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    return n > 0 ? std::strtol(text, nullptr, 10) : 0;
}

// Takes the lock; when its holder is no agent that still runs, waits a moment for it. A lock
// outlives a killed agent while a child it was forking holds a copy of the descriptor (from
// fork to the child's close of everything before exec): an agent started again at once would
// take it for another agent.
bool flock_or_await_handover(int fd) {
    auto give_up = std::chrono::steady_clock::now() + LOCK_HANDOVER_WAIT;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        long pid = holder_of(fd);
        bool holder_runs = pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
        if (holder_runs || std::chrono::steady_clock::now() >= give_up) {
            errno = EWOULDBLOCK;
            return false;
        }
        usleep(5000);
    }
}

} // namespace

int take_lock(const std::string &path, const std::string &what, std::string &err) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        err = path + (errno == ELOOP ? std::string(": a symbolic link, not followed") : ": " + std::string(std::strerror(errno)));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = path + " is not a regular file";
        close(fd);
        return -1;
    }
    if (!flock_or_await_handover(fd)) {
        if (errno == EWOULDBLOCK) {
            long pid = holder_of(fd);
            err = "another rvagent" + (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string()) +
                  " " + what + " (" + path + " is locked)";
        } else {
            err = path + ": " + std::strerror(errno);
        }
        close(fd);
        return -1;
    }
    // The pid is only for the message of a second agent; the lock is what counts.
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0) {
        [[maybe_unused]] ssize_t n = pwrite(fd, pid.data(), pid.size(), 0);
    }
    return fd;
}

// The order matters: the folder is made and checked before the lock file is created in it, and the
// store's file is looked at only under the lock. The later failure closes the lock again.
int open_state_dir(const std::string &dir, const config &cfg, std::string &err) {
    std::string path = rvw::absolute_path(dir);
    bool made = false;
    if (!make_dir(path, cfg.has_admin_gid ? 0750 : 0700, made, err)) return -1;
    // The folder itself must not be a link: its lock and files would land where the link leads.
    struct stat own;
    // Needed because mkdir reports a link as already existing, which make_dir accepts.
    if (lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
        err = path + ": a symbolic link, not followed";
        return -1;
    }
    // Only a folder made just now changes its group; an existing one is left as its owner set it.
    // The uid of -1 leaves the owner unchanged.
    if (made && cfg.has_admin_gid && chown(path.c_str(), static_cast<uid_t>(-1), cfg.admin_gid) != 0) {
        err = path + ": cannot give it to the admin group: " + std::strerror(errno);
        return -1;
    }
    if (!rvw::folder_trusted(path, rvw::this_process(), false, err)) return -1;
    int lock = take_lock(path + "/rvagent.lock", "uses the state directory " + path, err);
    if (lock < 0) return -1;
    struct stat st;
    std::string db = path + "/rvagent.db";
    // A missing file passes: lstat fails and the store has yet to be made.
    if (lstat(db.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        err = db + (S_ISLNK(st.st_mode) ? ": a symbolic link, not followed" : " is not a regular file");
        close(lock);
        return -1;
    }
    return lock;
}

int take_services_lock(const std::string &state_dir, std::chrono::milliseconds wait, bool &waited,
                       std::string &err) {
    waited = false;
    std::string path = rvw::absolute_path(state_dir) + "/services.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = path + (fd < 0 && errno == ELOOP ? std::string(": a symbolic link, not followed")
                      : fd < 0                ? ": " + std::string(std::strerror(errno))
                                              : std::string(" is not a regular file"));
        if (fd >= 0) close(fd);
        return -1;
    }
    // A steady clock, so setting the system time neither shortens nor stretches the wait. With a
    // wait of 0 the lock is tried once.
    auto give_up = std::chrono::steady_clock::now() + wait;
    // Tried every 5 ms because a blocking flock has no time limit. A held lock or an interrupted
    // call is retried until give_up; other errors end the wait at once.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= give_up) {
            err = errno == EWOULDBLOCK || errno == EINTR
                      ? path + " is still held after " + std::to_string(wait.count()) +
                            " ms by services of an agent that is gone"
                      : path + ": " + std::strerror(errno);
            close(fd);
            return -1;
        }
        // Set only when another try follows, so giving up on the first one leaves it false.
        waited = true;
        usleep(5000);
    }
    return fd;
}

} // namespace rva
