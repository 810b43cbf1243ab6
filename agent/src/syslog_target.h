// Where syslog records go: a local datagram socket (/dev/log, or another path), or a collector
// over udp or tcp (RFC 6587 octet counting on tcp). Sending never blocks: a record the socket
// cannot take at once is not sent (the caller counts it), and after a failure the connection is
// tried again at most once a second.
#pragma once

#include <chrono>
#include <string>
#include <sys/socket.h>

namespace rva {

enum syslog_transport { SYSLOG_UNIX, SYSLOG_UDP, SYSLOG_TCP };

struct syslog_address {
    syslog_transport transport = SYSLOG_UNIX;
    std::string path = "/dev/log"; // SYSLOG_UNIX
    sockaddr_storage addr{};       // SYSLOG_UDP, SYSLOG_TCP
    socklen_t addr_len = 0;
};

// "" or "/dev/log" (a path), "udp://127.0.0.1:514", "tcp://[::1]:6514": numeric addresses
// only (a name would need a lookup that can block). False with the reason in err.
bool parse_syslog_address(const std::string &text, syslog_address &out, std::string &err);

struct syslog_sender {
    syslog_address to;
    int fd = -1;
    std::chrono::steady_clock::time_point retry_at{};
};

// Sends one record; false when it was not sent.
bool syslog_send(syslog_sender &s, const std::string &record);
void syslog_close(syslog_sender &s);

} // namespace rva
