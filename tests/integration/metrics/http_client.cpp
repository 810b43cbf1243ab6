// The metrics tests' HTTP client and helpers.
#include "http_client.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mt {

// Sends one request over a fresh loopback connection, gathers raw bytes until the server closes or
// the deadline passes, then splits them into status, lower-cased headers and body. Status stays 0
// when connecting or sending fails, or when no complete HTTP/1.1 head arrives; a timeout after the
// head still returns the status with whatever body came. The other helpers find a port to ask and
// pick one number out of a returned body.
http_answer http_request(int port, const std::string &path, const std::vector<std::string> &headers,
                         const std::string &method, std::chrono::milliseconds timeout) {
    http_answer a;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return a;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return a;
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const std::string &h : headers) req += h + "\r\n";
    req += "\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        close(fd);
        return a;
    }
    std::string got;
    // One deadline covers the whole answer, so a server that trickles bytes cannot extend it;
    // connect and send are outside it.
    auto end = std::chrono::steady_clock::now() + timeout;
    char buf[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait without limit.
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t head_end = got.find("\r\n\r\n");
    if (got.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) return a;
    a.status = std::atoi(got.c_str() + 9);
    a.headers = got.substr(0, head_end);
    // The search for chunked below relies on this, and header values lose their case too.
    for (char &c : a.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string body = got.substr(head_end + 4);
    if (a.headers.find("transfer-encoding: chunked") != std::string::npos) {
        // Chunks: size in hex, CRLF, data, CRLF; a zero size ends them.
        size_t pos = 0;
        while (pos < body.size()) {
            size_t eol = body.find("\r\n", pos);
            if (eol == std::string::npos) break;
            size_t n = std::strtoul(body.c_str() + pos, nullptr, 16);
            if (n == 0) break;
            a.body.append(body, eol + 2, n);
            // For "5\r\nhello\r\n0\r\n\r\n", eol is 1, the data starts at 3 and pos becomes 10,
            // the final zero size.
            pos = eol + 2 + n + 2;
        }
    } else {
        a.body = body;
    }
    return a;
}

int metrics_port(const rig::agent_process &a) {
    std::string text = rig::read_text(a.log);
    const std::string mark = "metrics on http";
    size_t at = text.rfind(mark);
    if (at == std::string::npos) return 0;
    // Skipping "://" makes this the slash after the port, so the last colon before it precedes the
    // port even for "[::1]:9464".
    size_t slash = text.find('/', text.find("://", at) + 3);
    size_t colon = text.rfind(':', slash);
    return slash == std::string::npos || colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1);
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    // The port in addr is still 0, so the kernel picks one and getsockname reads it back.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

double sample_value(const std::string &exposition, const std::string &sample) {
    std::string key = "\n" + sample + " ";
    size_t at = ("\n" + exposition).find(key);
    if (at == std::string::npos) return -1;
    // The added newline shifts at by one: for "up 1" and sample "up", at is 0, the key has 4
    // characters, and the number starts at 3.
    return std::strtod(exposition.c_str() + at + key.size() - 1, nullptr);
}

} // namespace mt
