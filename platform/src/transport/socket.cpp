// One request and one reply over a SOCK_SEQPACKET connection to the agent.
#include "transport/transport.h"

#include <runview/path_trust.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace rvp::detail {

connection connect_agent(const std::string &path, int wait_ms) {
    connection c;
    auto fail = [&c](int code, int cause, std::string why) {
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
        c.code = code;
        c.cause = cause;
        c.why = std::move(why);
        set_last_refusal(c.why);
        return c;
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return fail(RVE_NO_AGENT, ENAMETOOLONG, "\"" + path + "\" cannot name a socket");
    std::string err;
    rvw::trustee me = rvw::this_process();
    switch (rvw::check_socket_path(path, me, err)) {
    case rvw::SOCKET_TRUSTED: break;
    case rvw::SOCKET_MISSING:
        c.none = true;
        return fail(RVE_NO_AGENT, ENOENT, "no agent at " + path + " (no socket there)");
    case rvw::SOCKET_REFUSED: return fail(RVE_UNTRUSTED, EACCES, "not trusting the agent: " + err);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    c.fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return fail(RVE_NO_AGENT, errno, std::string("socket: ") + std::strerror(errno));
    // A connect to a listener whose backlog is full waits as long as a send may.
    timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
    setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    do {
        rc = connect(c.fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int e = errno;
        // Nothing listens on a socket file in a trusted folder: the agent that made it is gone.
        c.none = e == ECONNREFUSED || e == ENOENT;
        if (e == EAGAIN)
            return fail(RVE_NO_AGENT, e, "the agent at " + path + " accepts no connection (its backlog is full)");
        return fail(RVE_NO_AGENT, e,
                    c.none ? "no agent at " + path + " (a stale socket: nothing listens there)"
                           : path + ": " + std::strerror(e));
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return fail(RVE_UNTRUSTED, errno, "not trusting the agent at " + path + ": no peer credentials");
    std::string why = rvw::peer_distrust(cred.uid, me);
    if (!why.empty()) return fail(RVE_UNTRUSTED, EACCES, "not trusting the agent: " + path + " " + why);
    c.pid = cred.pid;
    c.uid = cred.uid;
    return c;
}

bool connection_spoiled(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) != 0;
}

namespace {

constexpr int ROOM_PAUSE_MAX_MS = 50;

// A recv that also takes a reply the agent sent just before it closed the connection with our
// request unread (a refusal): Linux reports the reset first and hands the reply to the next read.
ssize_t receive(int fd, uint8_t *buf, int flags) {
    ssize_t n = recv(fd, buf, rvw::WIRE_MAX_MESSAGE + 1, MSG_TRUNC | flags);
    if (n < 0 && (errno == ECONNRESET || errno == EPIPE)) {
        int err = errno;
        ssize_t queued = recv(fd, buf, rvw::WIRE_MAX_MESSAGE + 1, MSG_TRUNC | MSG_DONTWAIT);
        if (queued > 0) return queued;
        errno = err;
    }
    return n;
}

} // namespace

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool refused_for_room(const std::vector<uint8_t> &reply) {
    rvw::rep_header h;
    const uint8_t *p = nullptr;
    return rvw::decode_reply(reply.data(), reply.size(), &h, &p) == rvw::DECODE_OK && h.status == RVE_BUSY;
}

bool wait_for_room(int &pause_ms, std::chrono::steady_clock::time_point deadline) {
    int left = remaining_ms(deadline);
    if (left <= 0) return false;
    thread_local std::minstd_rand jitter(static_cast<unsigned>(getpid()) * 2654435761u ^
                                         static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    int ms = pause_ms / 2 + static_cast<int>(jitter() % static_cast<unsigned>(pause_ms + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms < left ? ms : left));
    pause_ms = pause_ms * 2 > ROOM_PAUSE_MAX_MS ? ROOM_PAUSE_MAX_MS : pause_ms * 2;
    return true;
}

int socket_round_trip(int fd, const std::vector<uint8_t> &request, int deadline_ms,
                      std::vector<uint8_t> &reply) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    ssize_t sent;
    do {
        sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // One byte more than the largest message, so an oversized one shows as truncated.
    thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[rvw::WIRE_MAX_MESSAGE + 1]);
    if (sent < 0) {
        int err = errno;
        if (err == EPIPE || err == ECONNRESET) {
            // An agent that refuses a connection (too many) says why before it closes it.
            ssize_t n = receive(fd, buf.get(), MSG_DONTWAIT);
            if (n > 0 && static_cast<size_t>(n) <= rvw::WIRE_MAX_MESSAGE) {
                reply.assign(buf.get(), buf.get() + n);
                return 0;
            }
        }
        set_last_errno(err);
        return err == EPIPE || err == ECONNRESET ? RVE_PEER_CLOSED : RVE_IO;
    }
    // The reply is waited for in poll: a listing comes in batches, so sleeping until it is
    // there costs little beside each exchange, and nothing spins on a busy machine.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            set_last_errno(errno);
            return RVE_IO;
        }
        if (ready == 0) {
            set_last_errno(ETIMEDOUT);
            return RVE_TIMEOUT;
        }
        ssize_t n = receive(fd, buf.get(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            set_last_errno(errno);
            return errno == ECONNRESET ? RVE_PEER_CLOSED : RVE_IO;
        }
        if (n == 0) {
            set_last_errno(ECONNRESET);
            return RVE_PEER_CLOSED;
        }
        if (static_cast<size_t>(n) > rvw::WIRE_MAX_MESSAGE) return RVE_TOO_LARGE;
        reply.assign(buf.get(), buf.get() + n);
        return 0;
    }
}

int unpack_reply(const std::vector<uint8_t> &reply, std::vector<uint8_t> &body) {
    rvw::rep_header h;
    const uint8_t *p = nullptr;
    switch (rvw::decode_reply(reply.data(), reply.size(), &h, &p)) {
    case rvw::DECODE_OK: break;
    case rvw::DECODE_TOO_LARGE: return RVE_TOO_LARGE;
    default: return RVE_BAD_MESSAGE;
    }
    if (h.status != 0) return static_cast<int>(h.status);
    body.assign(p, p + h.length);
    return 0;
}

} // namespace rvp::detail
