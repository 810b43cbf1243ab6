// Where the transport goes: the agent's socket, the deadline, or the agent in this process.
#include "transport/transport.h"

#include <runview/agent_socket.h>
#include <runview/host_transport.h>

#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace rvp {
namespace {

constexpr int DEFAULT_DEADLINE_MS = 10000;

struct state {
    std::mutex m;
    std::string path;
    bool path_set = false;
    int deadline_ms = DEFAULT_DEADLINE_MS;
    embedded_exchange_fn embedded = nullptr;
    void *user = nullptr;
    // Raised when the destination changes; a queue whose epoch differs drops its connection before
    // its next exchange. New queues start at 0, so they take this value on first use.
    uint64_t epoch = 1;
};

state &st() {
    static state s;
    return s;
}

} // namespace

std::string default_socket_path() { return rvw::default_agent_socket_path(); }

void transport_set_socket_path(const std::string &path) {
    {
        std::lock_guard<std::mutex> lock(st().m);
        st().path = path;
        // An empty path brings the default back.
        st().path_set = !path.empty();
        ++st().epoch;
    }
    // Called after the lock is released, so the settings lock is never held together with the
    // queue locks.
    detail::reset_platform_queue();
}

std::string transport_socket_path() {
    std::lock_guard<std::mutex> lock(st().m);
    return st().path_set ? st().path : default_socket_path();
}

// The epoch stays as it is: open connections remain good, and the next exchange reads the new
// deadline.
void transport_set_deadline_ms(int ms) {
    std::lock_guard<std::mutex> lock(st().m);
    st().deadline_ms = ms > 0 ? ms : DEFAULT_DEADLINE_MS;
}

// A null fn returns to the socket. user is kept as a bare pointer and handed to fn on each
// exchange, so it must stay valid until replaced.
void transport_set_embedded(embedded_exchange_fn fn, void *user) {
    {
        std::lock_guard<std::mutex> lock(st().m);
        st().embedded = fn;
        st().user = user;
        ++st().epoch;
    }
    detail::reset_platform_queue();
}

namespace detail {

// Copied under one lock, so that an exchange never pairs one agent's function with another's user
// or epoch.
settings current_settings() {
    std::lock_guard<std::mutex> lock(st().m);
    return settings{st().path_set ? st().path : default_socket_path(), st().deadline_ms,
                    st().embedded, st().user, st().epoch};
}

} // namespace detail
} // namespace rvp
