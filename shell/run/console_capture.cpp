// The console pipe of the command's process and its pump.
#include "run/console_capture.h"

#include "render/line_filters.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rvsh {
namespace {

void pump_main(console_capture *c) {
    for (;;) {
        pollfd fds[2] = {{c->read_fd, POLLIN, 0}, {c->stop_fd[0], POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & (POLLIN | POLLHUP)) != 0) return;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            std::lock_guard<std::mutex> guard(*c->lock);
            console_capture_drain(*c);
        }
    }
}

} // namespace

bool console_capture_start(console_capture &c, const int p[2], std::mutex &lock, console_feed feed, void *user,
                           std::string &err) {
    if (::pipe2(c.stop_fd, O_CLOEXEC) != 0) {
        err = std::string("console pipe: ") + std::strerror(errno);
        return false;
    }
    std::fflush(stdout);
    // fd 1 without close-on-exec: a program the handler runs writes to the same console.
    if (::dup2(p[1], 1) < 0) {
        err = std::string("console pipe: ") + std::strerror(errno);
        return false;
    }
    ::close(p[1]);
    ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK);
    // Line by line, so that a report's text reaches the operator before its next wait.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    c.read_fd = p[0];
    c.lock = &lock;
    c.feed = feed;
    c.user = user;
    c.pump = std::thread(pump_main, &c);
    return true;
}

void console_capture_drain(console_capture &c) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(c.read_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        c.feed(c.user, std::string_view(buf, static_cast<size_t>(n)));
    }
}

std::string console_leftover(int read_fd) {
    std::string raw;
    char buf[65536];
    ::fcntl(read_fd, F_SETFL, ::fcntl(read_fd, F_GETFL) | O_NONBLOCK);
    for (ssize_t n; (n = ::read(read_fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
    std::string out;
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t nl = raw.find('\n', pos);
        size_t end = nl == std::string::npos ? raw.size() : nl;
        append_printable(std::string_view(raw).substr(pos, end - pos), out);
        out += '\n';
        pos = end + 1;
    }
    return out;
}

void console_capture_stop(console_capture &c) {
    std::fflush(stdout);
    if (c.pump.joinable()) {
        char b = 1;
        [[maybe_unused]] ssize_t n = ::write(c.stop_fd[1], &b, 1);
        c.pump.join();
    }
    {
        std::lock_guard<std::mutex> guard(*c.lock);
        console_capture_drain(c);
    }
    ::close(c.read_fd);
    ::close(c.stop_fd[0]);
    ::close(c.stop_fd[1]);
    c.read_fd = -1;
}

} // namespace rvsh
