// Who gets a connection to the metrics endpoint, and for how long. The endpoint accepts every
// connection itself, so that none waits in the kernel's backlog, and holds it until its request
// header is whole (peeked at, left in place for the HTTP server), so that the server's places go
// only to requests: a client that holds connections open without one costs a descriptor, never
// a scraper's turn. The caps, each checked at accept, the cap of all first: over the cap of
// connections waiting for their header the oldest waiting one goes; over the cap of one address
// the new one is closed at once. A request's header must come whole within header_timeout of
// its connection: bytes that trickle in never extend it. The server's own cap counts requests
// and connections idle between requests: when it is full, the oldest idle connection goes, else
// the new request is closed at once. Over HTTPS the header cannot be peeked: a connection goes
// to the server at once and counts as waiting there (evicted first, oldest first).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>

struct MHD_Daemon;
struct MHD_Connection;

namespace rva {

using steady = std::chrono::steady_clock;

enum admitted_state {
    CONN_WAITING, // its header not yet whole: held by the door (or, over HTTPS, the server)
    CONN_HANDED,  // its header whole, handed to the server, not yet read there
    CONN_BUSY,    // a request being answered: the server's idle timeout holds it to account
    CONN_IDLE,    // between requests
};

struct admitted {
    std::string address; // the peer's address bytes (its port left out)
    steady::time_point since;
    admitted_state state = CONN_WAITING;
    bool handed = false;  // the server has it (then its descriptor is the server's to close)
    bool started = false; // the server said so (only then is its descriptor ours to shut)
    bool shut = false;    // shut down by us; the server closes it soon
};

struct admission {
    int listen_fd = -1;
    int wake_fd = -1;
    int epoll_fd = -1;
    MHD_Daemon *daemon = nullptr;
    bool peek = true; // false over HTTPS
    unsigned max_total = 1, max_per_address = 1, max_waiting = 64;
    std::chrono::seconds header_timeout{5}, idle_timeout{10};
    std::thread th;
    std::mutex m;
    bool stop = false;
    std::map<int, admitted> by_fd; // open connections, by descriptor
    std::map<std::string, unsigned> per_address;
    uint64_t refused = 0, evicted = 0, expired = 0;
};

// Binds and listens at addr (non-blocking); false + err.
bool admission_listen(admission &ad, const sockaddr_storage &addr, socklen_t len, std::string &err);
// The thread that accepts, refuses, evicts and times out; daemon set before.
void admission_start(admission &ad);
// Stops the thread (before the daemon stops) and closes the listening socket.
void admission_stop(admission &ad);

// The daemon's news of one connection (its callbacks, on the daemon's thread).
void admission_opened(admission &ad, MHD_Connection *c);
void admission_closed(admission &ad, MHD_Connection *c);
void admission_request_began(admission &ad, MHD_Connection *c);
void admission_request_ended(admission &ad, MHD_Connection *c);

} // namespace rva
