// Serving the agent on a SOCK_SEQPACKET Unix socket: a thread per connected shell, the peer's
// credentials taken once when it connects, and the limits that keep one user from locking out
// the others: connections per uid, a reserve for root and the agent's own user, an idle deadline.
#include "serve.h"

#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace rva {
namespace {

struct client {
    int fd = -1;
    caller_info who;
    // The listings this connection pages through; they go when it closes.
    snapshot_table snaps{MAX_SNAPSHOTS_PER_CONNECTION};
    std::thread th;
    std::atomic<bool> done{false};
};

// How long the accept loop pauses when accept4 fails for want of descriptors or memory: the
// listener stays readable meanwhile, so without a pause the loop would spin.
constexpr auto ACCEPT_BACKOFF = std::chrono::milliseconds(100);
constexpr auto ACCEPT_REPORT_EVERY = std::chrono::seconds(10);

enum receive_outcome { GOT_MESSAGE, GOT_EMPTY, PEER_GONE, PEER_IDLE };

// A zero-length message and the end of the connection both read as 0 bytes; only the end
// leaves the socket hung up.
receive_outcome empty_or_end(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0 ? PEER_GONE : GOT_EMPTY;
}

// The next request, blocking until it comes: a listing pages in batches, so the wake-up of
// this thread costs little beside each reply.
receive_outcome receive_request(int fd, uint8_t *buf, size_t size, int idle_ms, ssize_t &n) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, idle_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return PEER_IDLE;
        if (ready < 0) return PEER_GONE;
        n = recv(fd, buf, size, MSG_TRUNC | MSG_DONTWAIT);
        if (n > 0) return GOT_MESSAGE;
        if (n == 0) return empty_or_end(fd);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return PEER_GONE;
    }
}

// The whole reply, however often a signal interrupts; false when the peer is gone or has not
// read its replies within the idle deadline (the socket's send timeout).
bool send_reply(int fd, const std::vector<uint8_t> &reply) {
    for (;;) {
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

void serve_client(agent &a, client &c) {
    // One byte more than the largest message, so an oversized one shows as truncated.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[rvw::WIRE_MAX_MESSAGE + 1]);
    std::vector<uint8_t> reply;
    int idle_ms = static_cast<int>(a.cfg.idle_timeout_s * 1000);
    for (;;) {
        ssize_t n = 0;
        receive_outcome got = receive_request(c.fd, buf.get(), rvw::WIRE_MAX_MESSAGE + 1, idle_ms, n);
        if (got == PEER_GONE || got == PEER_IDLE) break;
        if (got == GOT_EMPTY) {
            peer_log(a, c.who, "refused: empty request from pid %d uid %u",
                     static_cast<int>(c.who.who.pid), static_cast<unsigned>(c.who.who.uid));
            rvw::encode_reply(reply, RVE_BAD_MESSAGE, nullptr, 0);
        } else if (static_cast<size_t>(n) > rvw::WIRE_MAX_MESSAGE) {
            peer_log(a, c.who, "refused: oversized request from pid %d uid %u (%zd bytes)",
                     static_cast<int>(c.who.who.pid), static_cast<unsigned>(c.who.who.uid), n);
            rvw::encode_reply(reply, RVE_TOO_LARGE, nullptr, 0);
        } else {
            handle_message(a, buf.get(), static_cast<size_t>(n), c.who, reply);
        }
        if (!send_reply(c.fd, reply)) break;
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

// A connection whose peer has hung up, though its thread has not seen it yet.
bool hung_up(const client &c) {
    if (c.done.load()) return true;
    pollfd p{c.fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// Why a new connection from uid is refused ("" when it is not): every user shares the
// connections but the reserve, each user to its own cap; root and the agent's own user may take
// the reserve too, so that nobody else can lock them out. Connections just closed (a shell's
// probe) do not count.
std::string over_limit(const config &cfg, const std::list<std::unique_ptr<client>> &clients, uid_t uid) {
    size_t total = 0, own = 0;
    for (const auto &c : clients) {
        if (hung_up(*c)) continue;
        ++total;
        own += c->who.who.uid == uid;
    }
    size_t max = cfg.max_clients;
    if (uid == 0 || uid == geteuid()) {
        return total < max ? "" : "already " + std::to_string(total) + " connections (max_clients)";
    }
    size_t reserve = std::min<size_t>(cfg.reserved_clients, max - 1);
    size_t shared = max - reserve;
    if (total >= shared)
        return "already " + std::to_string(total) + " connections, the other " +
               std::to_string(reserve) + " kept for root and the agent's user (reserved_clients)";
    size_t per_uid = std::min<size_t>(cfg.max_clients_per_uid, shared);
    if (own >= per_uid)
        return "uid " + std::to_string(uid) + " already has " + std::to_string(own) +
               " connections (max_clients_per_uid)";
    return "";
}

// Tells the peer why before closing: its first exchange gets RVE_BUSY instead of a closed
// connection.
void refuse(agent &a, int fd, const caller_info &who, const std::string &why) {
    peer_log(a, who, "refused: connection from pid %d uid %u: %s", static_cast<int>(who.who.pid),
             static_cast<unsigned>(who.who.uid), why.c_str());
    std::vector<uint8_t> busy;
    rvw::encode_reply(busy, RVE_BUSY, nullptr, 0);
    [[maybe_unused]] ssize_t n = send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}

// One connection taken in, or refused; false (errno set) when accept4 failed for want of
// descriptors or memory.
bool take_connection(agent &a, int lfd, std::list<std::unique_ptr<client>> &clients) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return errno == EINTR || errno == EAGAIN || errno == ECONNABORTED;
    auto c = std::make_unique<client>();
    c->fd = fd;
    if (!peer_of(fd, c->who)) {
        log_line(a, "refused: a connection without peer credentials");
        emit_refusal(a.ev, {"uid", "unknown"}, "a connection without peer credentials");
        a.ctr.connections_refused[REFUSED_CREDENTIALS].fetch_add(1);
        close(fd);
        return true;
    }
    c->who.snaps = &c->snaps;
    reap(clients, false);
    std::string why = over_limit(a.cfg, clients, c->who.who.uid);
    if (!why.empty()) {
        a.ctr.connections_refused[REFUSED_LIMIT].fetch_add(1);
        refuse(a, fd, c->who, why);
        return true;
    }
    // A peer that stops reading its replies is dropped after the idle deadline too.
    timeval tv{static_cast<time_t>(a.cfg.idle_timeout_s), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    client *raw = c.get();
    a.ctr.connections_open.fetch_add(1);
    try {
        raw->th = std::thread([&a, raw] { serve_client(a, *raw); });
    } catch (const std::system_error &e) {
        a.ctr.connections_open.fetch_sub(1);
        a.ctr.connections_refused[REFUSED_LIMIT].fetch_add(1);
        refuse(a, fd, c->who, std::string("no thread for it: ") + e.what());
        return true;
    }
    a.ctr.connections_accepted.fetch_add(1);
    clients.push_back(std::move(c));
    return true;
}

} // namespace

int agent_serve(agent *a, const std::string &socket_path, volatile std::sig_atomic_t *stop,
                ready_fn on_ready, void *user) {
    if (a == nullptr) return 1;
    std::string err;
    if (!agent_listen(a, socket_path, err)) {
        log_line(*a, "cannot serve: %s", err.c_str());
        return 1;
    }
    log_line(*a, "serving on %s", a->socket_in_use.c_str());
    a->serving.store(true);
    if (on_ready != nullptr) on_ready(a->socket_in_use, user);
    std::list<std::unique_ptr<client>> clients;
    unsigned accept_failures = 0;
    auto said_at = std::chrono::steady_clock::now() - ACCEPT_REPORT_EVERY;
    while ((stop == nullptr || *stop == 0) && a->serving.load()) {
        pollfd p{a->listen_fd, POLLIN, 0};
        int ready = poll(&p, 1, 200);
        reap(clients, false);
        peer_log_flush(*a, false);
        if (ready <= 0) continue;
        if (take_connection(*a, a->listen_fd, clients)) continue;
        int why = errno;
        auto now = std::chrono::steady_clock::now();
        ++accept_failures;
        if (now - said_at >= ACCEPT_REPORT_EVERY) {
            log_line(*a, "cannot accept connections: %s (%u times since the last line)", std::strerror(why),
                     accept_failures);
            accept_failures = 0;
            said_at = now;
        }
        std::this_thread::sleep_for(ACCEPT_BACKOFF);
    }
    reap(clients, true);
    std::string path = a->socket_in_use;
    agent_unlisten(*a);
    peer_log_flush(*a, true);
    log_line(*a, "stopped serving on %s", path.c_str());
    return 0;
}

} // namespace rva
