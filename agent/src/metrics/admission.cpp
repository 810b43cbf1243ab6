// The metrics endpoint's door: its own accept loop, the caps, the wait for a whole header,
// the eviction of the oldest connection without a request, and the deadlines.
#include "admission.h"

#include <microhttpd.h>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string_view>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace rva {
namespace {

constexpr int MAX_WAIT_MS = 1000;
constexpr int LISTEN_BACKLOG = 128;
constexpr size_t HEADER_MAX = 8192; // a request header longer than this is no scraper's

std::string address_key(const sockaddr_storage &peer) {
    if (peer.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&peer);
        return std::string(reinterpret_cast<const char *>(&v4->sin_addr), sizeof v4->sin_addr);
    }
    if (peer.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&peer);
        return std::string(reinterpret_cast<const char *>(&v6->sin6_addr), sizeof v6->sin6_addr);
    }
    return std::string();
}

int fd_of(MHD_Connection *c) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info != nullptr ? info->connect_fd : -1;
}

// The places taken: connections the door holds, or those of the server (not yet shut).
unsigned taken(const admission &ad, bool served) {
    unsigned n = 0;
    for (const auto &[fd, a] : ad.by_fd) n += !a.shut && a.handed == served ? 1 : 0;
    return n;
}

// The connection that has waited longest in the door (served: the server's, without a request
// under way or about to be read), or -1.
int oldest(const admission &ad, bool served) {
    int found = -1;
    steady::time_point at{};
    for (const auto &[fd, a] : ad.by_fd) {
        if (a.shut || a.handed != served) continue;
        if (served && (!a.started || a.state == CONN_BUSY || a.state == CONN_HANDED)) continue;
        if (found < 0 || a.since < at) {
            found = fd;
            at = a.since;
        }
    }
    return found;
}

void forget(admission &ad, std::map<int, admitted>::iterator it) {
    auto count = ad.per_address.find(it->second.address);
    if (count != ad.per_address.end() && --count->second == 0) ad.per_address.erase(count);
    ad.by_fd.erase(it);
}

// Ends one connection. One the door holds is closed; the server's is shut down, the server sees
// it hang up and closes it (its descriptor stays the server's to close, so it is never one that
// meanwhile means something else).
void end(admission &ad, int fd) {
    auto it = ad.by_fd.find(fd);
    if (it == ad.by_fd.end()) return;
    if (it->second.handed) {
        shutdown(fd, SHUT_RDWR);
        it->second.shut = true;
        return;
    }
    epoll_ctl(ad.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    forget(ad, it);
}

// Room among the door's (served: the server's) places, the oldest evicted when they are full;
// false when none can be made.
bool make_room(admission &ad, bool served) {
    if (taken(ad, served) < (served ? ad.max_total : ad.max_waiting)) return true;
    int evict = oldest(ad, served);
    if (evict < 0) return false;
    end(ad, evict);
    ++ad.evicted;
    return true;
}

// The verdict on a new connection, under the lock: true when it is let in (held by the door,
// or handed to the server at once over HTTPS).
bool admit(admission &ad, int fd, const std::string &address) {
    auto same = ad.by_fd.find(fd); // a descriptor the server closed without telling
    if (same != ad.by_fd.end()) forget(ad, same);
    bool served = !ad.peek;
    bool full = taken(ad, served) >= (served ? ad.max_total : ad.max_waiting);
    if (full && oldest(ad, served) < 0) return false;
    auto count = ad.per_address.find(address);
    if (count != ad.per_address.end() && count->second >= ad.max_per_address) return false;
    if (!make_room(ad, served)) return false;
    admitted a;
    a.address = address;
    a.since = steady::now();
    a.handed = served;
    ad.by_fd[fd] = a;
    ++ad.per_address[address];
    return true;
}

// Gives the server a connection the door accepted (outside the lock: it may call back at once).
void hand_over(admission &ad, int fd, const sockaddr_storage &peer, socklen_t len) {
    if (MHD_add_connection(ad.daemon, fd, reinterpret_cast<const sockaddr *>(&peer), len) != MHD_YES) {
        std::lock_guard<std::mutex> lock(ad.m); // the server closed it
        auto it = ad.by_fd.find(fd);
        if (it != ad.by_fd.end() && !it->second.started) forget(ad, it);
    }
}

// What the door's connection fd has sent so far: a whole header goes to the server (when it has
// room), the peer gone or a header too long ends it, anything else waits for more.
void look_at(admission &ad, int fd) {
    char buf[HEADER_MAX];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    {
        std::lock_guard<std::mutex> lock(ad.m);
        auto it = ad.by_fd.find(fd);
        if (it == ad.by_fd.end() || it->second.handed) return;
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        bool whole = n > 0 && std::string_view(buf, static_cast<size_t>(n)).find("\r\n\r\n") != std::string_view::npos;
        if (!whole) {
            if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) end(ad, fd);
            return;
        }
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 || !make_room(ad, true)) {
            end(ad, fd); // no room for a request: closed at once
            ++ad.refused;
            return;
        }
        epoll_ctl(ad.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        it->second.handed = true;
        it->second.state = CONN_HANDED;
        it->second.since = steady::now();
    }
    hand_over(ad, fd, peer, len);
}

// Ends what has waited too long for a header or idled too long; the wait until the next such.
int expire(admission &ad, steady::time_point now) {
    int wait = MAX_WAIT_MS;
    std::vector<int> late;
    for (auto &[fd, a] : ad.by_fd) {
        if (a.shut || a.state == CONN_BUSY) continue;
        steady::time_point deadline = a.since + (a.state == CONN_IDLE ? ad.idle_timeout : ad.header_timeout);
        if (deadline <= now) {
            late.push_back(fd);
            continue;
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (ms < wait) wait = static_cast<int>(ms);
    }
    for (int fd : late) {
        auto it = ad.by_fd.find(fd);
        if (it->second.handed && !it->second.started) {
            forget(ad, it); // never reached the server: nothing of ours to shut
            continue;
        }
        end(ad, fd);
        ++ad.expired;
    }
    return wait;
}

void accept_all(admission &ad) {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(ad.listen_fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EMFILE && errno != ENFILE) return; // EAGAIN: all taken
            // Out of descriptors: the oldest held by the door gives its own up.
            std::lock_guard<std::mutex> lock(ad.m);
            int evict = oldest(ad, false);
            if (evict < 0) return; // tried again at the next wake-up
            end(ad, evict);
            ++ad.evicted;
            continue;
        }
        bool in;
        {
            std::lock_guard<std::mutex> lock(ad.m);
            in = admit(ad, fd, address_key(peer));
            if (!in) ++ad.refused;
            if (in && ad.peek) {
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET; // each arrival once: the bytes stay
                ev.data.fd = fd;
                epoll_ctl(ad.epoll_fd, EPOLL_CTL_ADD, fd, &ev);
            }
        }
        if (!in) close(fd); // at once: nothing waits in the backlog
        else if (ad.peek) look_at(ad, fd); // a scraper's request has come with it
        else hand_over(ad, fd, peer, len);
    }
}

void run(admission &ad) {
    int wait = MAX_WAIT_MS;
    epoll_event events[64];
    for (;;) {
        int ready = epoll_wait(ad.epoll_fd, events, 64, wait);
        for (int i = 0; i < ready; ++i) {
            int fd = events[i].data.fd;
            if (fd == ad.wake_fd) {
                uint64_t n;
                if (read(ad.wake_fd, &n, sizeof n) < 0) { /* nothing to do: it only wakes */ }
            } else if (fd != ad.listen_fd) {
                look_at(ad, fd);
            }
        }
        {
            std::lock_guard<std::mutex> lock(ad.m);
            if (ad.stop) return;
        }
        accept_all(ad);
        std::lock_guard<std::mutex> lock(ad.m);
        wait = expire(ad, steady::now());
    }
}

admitted *find(admission &ad, MHD_Connection *c) {
    auto it = ad.by_fd.find(fd_of(c));
    return it != ad.by_fd.end() ? &it->second : nullptr;
}

} // namespace

bool admission_listen(admission &ad, const sockaddr_storage &addr, socklen_t len, std::string &err) {
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("metrics: socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (addr.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), len) != 0 || listen(fd, LISTEN_BACKLOG) != 0) {
        err = std::string("metrics: cannot listen: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    ad.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ad.wake_fd < 0) {
        err = std::string("metrics: eventfd: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    ad.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (ad.epoll_fd < 0) {
        err = std::string("metrics: epoll: ") + std::strerror(errno);
        close(fd);
        close(ad.wake_fd);
        ad.wake_fd = -1;
        return false;
    }
    for (int watched : {fd, ad.wake_fd}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = watched;
        epoll_ctl(ad.epoll_fd, EPOLL_CTL_ADD, watched, &ev);
    }
    ad.listen_fd = fd;
    return true;
}

void admission_start(admission &ad) { ad.th = std::thread(run, std::ref(ad)); }

void admission_stop(admission &ad) {
    if (ad.th.joinable()) {
        {
            std::lock_guard<std::mutex> lock(ad.m);
            ad.stop = true;
        }
        uint64_t one = 1;
        if (write(ad.wake_fd, &one, sizeof one) < 0) { /* the thread looks at stop within a second */ }
        ad.th.join();
    }
    // What the door still holds is its own; the server's go when it stops.
    for (auto it = ad.by_fd.begin(); it != ad.by_fd.end();) {
        if (!it->second.handed) close(it->first);
        it = it->second.handed ? std::next(it) : ad.by_fd.erase(it);
    }
    for (int *fd : {&ad.listen_fd, &ad.wake_fd, &ad.epoll_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void admission_opened(admission &ad, MHD_Connection *c) {
    std::lock_guard<std::mutex> lock(ad.m);
    if (admitted *a = find(ad, c)) a->started = true;
}

void admission_closed(admission &ad, MHD_Connection *c) {
    std::lock_guard<std::mutex> lock(ad.m);
    auto it = ad.by_fd.find(fd_of(c));
    if (it != ad.by_fd.end()) forget(ad, it);
}

void admission_request_began(admission &ad, MHD_Connection *c) {
    std::lock_guard<std::mutex> lock(ad.m);
    if (admitted *a = find(ad, c)) a->state = CONN_BUSY;
}

void admission_request_ended(admission &ad, MHD_Connection *c) {
    std::lock_guard<std::mutex> lock(ad.m);
    if (admitted *a = find(ad, c)) {
        a->state = CONN_IDLE;
        a->since = steady::now();
    }
}

} // namespace rva
