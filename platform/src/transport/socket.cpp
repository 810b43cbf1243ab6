// One request and one reply over a SOCK_SEQPACKET connection to the agent.
#include "transport/transport.h"

#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace rvp::detail {

int connect_agent(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

namespace {

// Milliseconds left until the deadline, at least 0.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

int socket_round_trip(int fd, const std::vector<uint8_t> &request, int deadline_ms,
                      std::vector<uint8_t> &reply) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    ssize_t sent;
    do {
        sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        set_last_errno(errno);
        return errno == EPIPE || errno == ECONNRESET ? RVE_PEER_CLOSED : RVE_IO;
    }
    // One byte more than the largest message, so an oversized one shows as truncated.
    thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[rvw::WIRE_MAX_MESSAGE + 1]);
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
        ssize_t n = recv(fd, buf.get(), rvw::WIRE_MAX_MESSAGE + 1, MSG_TRUNC);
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
