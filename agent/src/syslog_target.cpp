// The syslog socket: parsed, connected without blocking, written without blocking.
#include "syslog_target.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

namespace rva {
namespace {

constexpr auto RETRY_EVERY = std::chrono::seconds(1);
constexpr int CONNECT_WAIT_MS = 200; // a tcp collector on this network answers a connect fast

bool parse_host_port(const std::string &rest, syslog_address &out) {
    std::string host, port;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        size_t colon = rest.rfind(':');
        if (colon == std::string::npos) return false;
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long p = std::stoul(port);
    if (p == 0 || p > 65535) return false;
    std::memset(&out.addr, 0, sizeof out.addr);
    auto *v4 = reinterpret_cast<sockaddr_in *>(&out.addr);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out.addr);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(p));
        out.addr_len = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(p));
        out.addr_len = sizeof *v6;
        return true;
    }
    return false;
}

int open_socket(const syslog_address &to) {
    int type = to.transport == SYSLOG_TCP ? SOCK_STREAM : SOCK_DGRAM;
    int family = to.transport == SYSLOG_UNIX ? AF_UNIX : to.addr.ss_family;
    int fd = socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int rc;
    if (to.transport == SYSLOG_UNIX) {
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::memcpy(un.sun_path, to.path.data(), std::min(to.path.size(), sizeof un.sun_path - 1));
        rc = connect(fd, reinterpret_cast<const sockaddr *>(&un), sizeof un);
    } else {
        rc = connect(fd, reinterpret_cast<const sockaddr *>(&to.addr), to.addr_len);
    }
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, CONNECT_WAIT_MS) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            rc = 0;
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool parse_syslog_address(const std::string &text, syslog_address &out, std::string &err) {
    out = syslog_address{};
    if (text.empty()) return true;
    if (text[0] == '/') {
        if (text.size() >= sizeof(sockaddr_un::sun_path)) {
            err = "events.syslog_address: the path is too long for a socket";
            return false;
        }
        out.path = text;
        return true;
    }
    bool udp = text.rfind("udp://", 0) == 0, tcp = text.rfind("tcp://", 0) == 0;
    if ((!udp && !tcp) || !parse_host_port(text.substr(6), out)) {
        err = "events.syslog_address: expected a socket path, udp://ADDRESS:PORT or tcp://ADDRESS:PORT "
              "(a numeric address, [v6] in brackets), not \"" + text + "\"";
        return false;
    }
    out.transport = udp ? SYSLOG_UDP : SYSLOG_TCP;
    return true;
}

bool syslog_send(syslog_sender &s, const std::string &record) {
    auto now = std::chrono::steady_clock::now();
    if (s.fd < 0) {
        if (now < s.retry_at) return false;
        s.fd = open_socket(s.to);
        if (s.fd < 0) {
            s.retry_at = now + RETRY_EVERY;
            return false;
        }
    }
    std::string framed = s.to.transport == SYSLOG_TCP ? std::to_string(record.size()) + " " + record : record;
    ssize_t n = send(s.fd, framed.data(), framed.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(framed.size())) return true;
    // A datagram the socket could not take now is simply lost; a stream cut short (or gone)
    // cannot carry on mid-record, so it is made anew.
    if (s.to.transport != SYSLOG_TCP && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    syslog_close(s);
    s.retry_at = now + RETRY_EVERY;
    return false;
}

void syslog_close(syslog_sender &s) {
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
}

} // namespace rva
