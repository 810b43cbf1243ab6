// Taking the agent's socket before anything starts: its folder made or checked, the lock beside
// the socket, a stale socket file removed, the listener bound.
#include "serve.h"
#include "own_files.h"

#include <runview/agent_socket.h>
#include <runview/path_trust.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace rva {
namespace {

std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The socket's folder: made when missing (0755 for root's, whose socket everybody may reach;
// 0700 for a user's), and trusted either way: owned by this agent's user or root, changed by
// nobody else. A sticky folder open to all (/tmp) is fine, as nobody else may replace a file
// of ours there.
bool socket_folder(const std::string &dir, std::string &err) {
    mode_t mode = geteuid() == 0 ? 0755 : 0700;
    if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
        err = dir + ": " + std::strerror(errno);
        return false;
    }
    return rvw::folder_trusted(dir, rvw::this_process(), true, err);
}

// A stale socket file (nothing listens there) is removed; a live one, or a file that is not a
// socket of this user or root, stops the start.
bool claim_path(const agent &a, const std::string &path, std::string &err) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        err = path + ": " + std::strerror(errno);
        return false;
    }
    std::string why = rvw::socket_distrust(st, rvw::this_process());
    if (S_ISLNK(st.st_mode)) why = "is a symbolic link";
    if (!why.empty()) {
        err = path + " " + why;
        return false;
    }
    int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (live) {
        err = path + ": another agent is serving there";
        return false;
    }
    log_line(a, "removing stale socket %s", path.c_str());
    unlink(path.c_str());
    return true;
}

} // namespace

bool agent_listen(agent *a, const std::string &socket_path, std::string &err) {
    if (a == nullptr) {
        err = "no agent";
        return false;
    }
    if (a->listen_fd >= 0) return true;
    std::string path = !socket_path.empty()        ? socket_path
                       : !a->cfg.socket_path.empty() ? a->cfg.socket_path
                                                     : rvw::default_agent_socket_path();
    path = rvw::absolute_path(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        err = path + ": path too long for a socket";
        return false;
    }
    if (!socket_folder(folder_of(path), err)) return false;
    int lock = take_lock(path + ".lock", "serves " + path, err);
    if (lock < 0) return false;
    if (!claim_path(*a, path, err)) {
        close(lock);
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("socket: ") + std::strerror(errno);
        close(lock);
        return false;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), a->cfg.socket_mode) != 0 || listen(fd, 128) != 0) {
        err = path + ": " + std::strerror(errno);
        close(fd);
        close(lock);
        return false;
    }
    a->listen_fd = fd;
    a->socket_lock = lock;
    a->socket_in_use = path;
    return true;
}

void agent_unlisten(agent &a) {
    if (a.listen_fd < 0) return;
    close(a.listen_fd);
    unlink(a.socket_in_use.c_str());
    // The lock file stays: removing it while held would let a second agent lock a new file.
    close(a.socket_lock);
    a.listen_fd = a.socket_lock = -1;
}

} // namespace rva
