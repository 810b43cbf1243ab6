// Serving the agent on a SOCK_SEQPACKET Unix socket: a thread per connected shell, the peer's
// credentials taken once when it connects.
#include "serve.h"

#include <runview/agent_socket.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace rva {
namespace {

struct client {
    int fd = -1;
    caller_info who;
    std::thread th;
    std::atomic<bool> done{false};
};

// A client paging through a listing sends its next request as soon as it has read a reply.
// Looking for that request for a moment before blocking saves this thread's wake-up, which
// costs more than the exchange itself.
constexpr auto NEXT_REQUEST_SPIN = std::chrono::microseconds(50);

ssize_t receive_request(int fd, uint8_t *buf, size_t size, bool just_replied) {
    if (just_replied) {
        auto end = std::chrono::steady_clock::now() + NEXT_REQUEST_SPIN;
        do {
            ssize_t n = recv(fd, buf, size, MSG_TRUNC | MSG_DONTWAIT);
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        } while (std::chrono::steady_clock::now() < end);
    }
    return recv(fd, buf, size, MSG_TRUNC);
}

void serve_client(agent &a, client &c) {
    // One byte more than the largest message, so an oversized one shows as truncated.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[rvw::WIRE_MAX_MESSAGE + 1]);
    std::vector<uint8_t> reply;
    bool just_replied = false;
    for (;;) {
        ssize_t n = receive_request(c.fd, buf.get(), rvw::WIRE_MAX_MESSAGE + 1, just_replied);
        just_replied = false;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (static_cast<size_t>(n) > rvw::WIRE_MAX_MESSAGE) {
            log_line(a, "refused: oversized request from pid %d uid %u (%zd bytes)",
                     static_cast<int>(c.who.who.pid), static_cast<unsigned>(c.who.who.uid), n);
            rvw::encode_reply(reply, RVE_TOO_LARGE, nullptr, 0);
        } else {
            handle_message(a, buf.get(), static_cast<size_t>(n), c.who, reply);
        }
        if (send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0 && errno != EINTR) break;
        just_replied = true;
    }
    a.ctr.connections_open.fetch_sub(1);
    c.done.store(true);
}

bool peer_of(int fd, caller_info &who) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    who.who = peer{cred.uid, cred.gid, cred.pid};
    gid_t groups[256];
    socklen_t glen = sizeof groups;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &glen) == 0) {
        who.groups.assign(groups, groups + glen / sizeof(gid_t));
    }
    return true;
}

// A stale socket file is removed; a live one (another agent) is an error.
bool claim_path(const agent &a, const std::string &path, std::string &err) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? true : (err = path + ": " + std::strerror(errno), false);
    if (!S_ISSOCK(st.st_mode)) {
        err = path + ": exists and is not a socket";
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

int listen_on(const agent &a, const std::string &path, std::string &err) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        err = path + ": path too long for a socket";
        return -1;
    }
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            err = dir + ": " + std::strerror(errno);
            return -1;
        }
    }
    if (!claim_path(a, path, err)) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), a.cfg.socket_mode) != 0 || listen(fd, 128) != 0) {
        err = path + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

void reap(std::list<std::unique_ptr<client>> &clients, bool all) {
    for (auto it = clients.begin(); it != clients.end();) {
        client &c = **it;
        if (all && !c.done.load()) shutdown(c.fd, SHUT_RDWR);
        if (all || c.done.load()) {
            c.th.join();
            close(c.fd);
            it = clients.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

int agent_serve(agent *a, const std::string &socket_path, volatile std::sig_atomic_t *stop,
                ready_fn on_ready, void *user) {
    if (a == nullptr) return 1;
    std::string path = !socket_path.empty() ? socket_path
                       : !a->cfg.socket_path.empty() ? a->cfg.socket_path
                                                     : rvw::default_agent_socket_path();
    std::string err;
    int lfd = listen_on(*a, path, err);
    if (lfd < 0) {
        log_line(*a, "cannot serve: %s", err.c_str());
        return 1;
    }
    log_line(*a, "serving on %s", path.c_str());
    a->serving.store(true);
    if (on_ready != nullptr) on_ready(path, user);
    std::list<std::unique_ptr<client>> clients;
    while ((stop == nullptr || *stop == 0) && a->serving.load()) {
        pollfd p{lfd, POLLIN, 0};
        int ready = poll(&p, 1, 200);
        reap(clients, false);
        if (ready <= 0) continue;
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto c = std::make_unique<client>();
        c->fd = fd;
        if (!peer_of(fd, c->who)) {
            log_line(*a, "refused: a connection without peer credentials");
            a->ctr.connections_refused[REFUSED_CREDENTIALS].fetch_add(1);
            close(fd);
            continue;
        }
        if (clients.size() >= a->cfg.max_clients) {
            log_line(*a, "refused: connection from pid %d, already %zu clients",
                     static_cast<int>(c->who.who.pid), clients.size());
            a->ctr.connections_refused[REFUSED_LIMIT].fetch_add(1);
            close(fd);
            continue;
        }
        a->ctr.connections_accepted.fetch_add(1);
        a->ctr.connections_open.fetch_add(1);
        client *raw = c.get();
        raw->th = std::thread([a, raw] { serve_client(*a, *raw); });
        clients.push_back(std::move(c));
    }
    reap(clients, true);
    close(lfd);
    unlink(path.c_str());
    log_line(*a, "stopped serving on %s", path.c_str());
    return 0;
}

} // namespace rva
