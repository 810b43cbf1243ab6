// Queues: a bound queue is a connection to the local agent (or, with an agent in this process,
// a name for its exchanges), each used by one exchange at a time.
#include "transport/transport.h"

#include <runview/platform.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace rvp::detail {
namespace {

struct queue {
    std::mutex m; // one exchange at a time on one connection
    int fd = -1;
    uint64_t epoch = 0;
    pid_t owner = 0; // the process that made the connection (a child never shares it)
    uint64_t serial = 0; // names the connection (its listings' batches are kept by it)
};

std::atomic<uint64_t> connections_made{0};

struct table {
    std::mutex m;
    std::map<uint32_t, std::shared_ptr<queue>> queues;
    uint32_t next = 1;
};

table &tab() {
    static table t;
    return t;
}

// Connections of unbound queues, kept for the next bind: a caller that binds a queue per
// exchange (the library without a queue of its own) pages a listing on one connection, so the
// listing's snapshot, which lives as long as its connection, serves every row.
struct pooled {
    int fd;
    uint64_t epoch;
    pid_t owner;
    uint64_t serial;
};
constexpr size_t POOL_MAX = 2;

struct pool {
    std::mutex m;
    std::vector<pooled> idle;
};

pool &idle_pool() {
    static pool p;
    return p;
}

thread_local int last_errno = 0;
thread_local std::string last_refusal;

void close_queue(queue &q) {
    if (q.fd >= 0) close(q.fd);
    q.fd = -1;
}

bool take_pooled(queue &q, const settings &s) {
    std::lock_guard<std::mutex> lock(idle_pool().m);
    std::vector<pooled> &idle = idle_pool().idle;
    while (!idle.empty()) {
        pooled p = idle.back();
        idle.pop_back();
        if (p.epoch == s.epoch && p.owner == getpid() && !connection_spoiled(p.fd)) {
            q.fd = p.fd;
            q.owner = p.owner;
            q.serial = p.serial;
            return true;
        }
        close(p.fd);
    }
    return false;
}

// An unbound queue's connection goes to the pool, or is closed when the pool is full.
void give_back(queue &q) {
    if (q.fd < 0 || q.owner != getpid()) {
        close_queue(q);
        return;
    }
    std::lock_guard<std::mutex> lock(idle_pool().m);
    std::vector<pooled> &idle = idle_pool().idle;
    if (idle.size() >= POOL_MAX) {
        close_queue(q);
        return;
    }
    idle.push_back(pooled{q.fd, q.epoch, q.owner, q.serial});
    q.fd = -1;
}

// Makes sure q can carry an exchange under s, a connection waited for at most wait_ms; 0,
// RVE_NO_AGENT or RVE_UNTRUSTED. made says whether its connection was made just now (else it has
// waited, and may have idled out).
int ready_queue(queue &q, const settings &s, int wait_ms, bool &made) {
    made = false;
    if (q.epoch != s.epoch || (q.fd >= 0 && q.owner != getpid())) {
        close_queue(q);
        q.epoch = s.epoch;
    }
    if (s.embedded != nullptr) return 0;
    // The agent closes a connection that stays idle too long: a new one, then.
    if (q.fd >= 0 && connection_spoiled(q.fd)) close_queue(q);
    if (q.fd >= 0 || take_pooled(q, s)) return 0;
    connection c = connect_agent(s.socket_path, wait_ms > 0 ? wait_ms : 1);
    if (c.fd < 0) {
        set_last_errno(c.cause);
        return c.code;
    }
    q.fd = c.fd;
    q.owner = getpid();
    q.serial = ++connections_made;
    made = true;
    return 0;
}

int ready_queue(queue &q, const settings &s) {
    bool made;
    return ready_queue(q, s, s.deadline_ms, made);
}

// One exchange; transport_failed (when given) says that no valid reply came, a failure
// counted here.
int exchange(queue &q, uint32_t opcode, uint32_t req_kind, uint32_t caller, uint32_t node,
             const void *req, uint32_t req_len, std::vector<uint8_t> &body,
             bool *transport_failed = nullptr, uint64_t *serial = nullptr) {
    if (transport_failed != nullptr) *transport_failed = false;
    if (req_len > rvw::WIRE_MAX_REQ_BODY) return RVE_TOO_LARGE;
    if (req == nullptr && req_len != 0) return RVE_BAD_REQUEST;
    settings s = current_settings();
    // One deadline for the whole exchange: the connection, its waits for room and the reply.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.deadline_ms);
    auto left = [&give_up] { return std::max(remaining_ms(give_up), 1); };
    std::lock_guard<std::mutex> lock(q.m);
    bool made = false;
    int rc = ready_queue(q, s, left(), made);
    if (rc != 0) {
        if (transport_failed != nullptr) *transport_failed = true;
        note_failed_exchange(rc, node);
        return rc;
    }
    std::vector<uint8_t> request;
    rvw::encode_request(request, opcode, req_kind, caller, node, req, req_len);
    std::vector<uint8_t> reply;
    if (s.embedded != nullptr) {
        rc = s.embedded(request.data(), request.size(), reply, s.user);
        if (serial != nullptr) *serial = 0; // the agent in this process: one set of listings
    } else {
        rc = socket_round_trip(q.fd, request, left(), reply);
        // The agent closed a connection that had waited just as the request went out (its idle
        // deadline; it never reads a request then): the request goes again, on the next
        // connection. A pooled one may have waited as long, so this goes on until the request
        // went on a connection made for it (the pool holds two).
        for (int tries = 0; rc == RVE_PEER_CLOSED && !made && tries < 4; ++tries) {
            close_queue(q);
            rc = ready_queue(q, s, left(), made);
            if (rc == 0) rc = socket_round_trip(q.fd, request, left(), reply);
        }
        // Refused for want of room (the agent has too many connections): the request goes
        // again on a new connection once one may have freed, until the deadline.
        int pause_ms = 2;
        while (rc == 0 && made && refused_for_room(reply) && wait_for_room(pause_ms, give_up)) {
            close_queue(q);
            std::vector<uint8_t> again;
            rc = ready_queue(q, s, left(), made);
            if (rc == 0) rc = socket_round_trip(q.fd, request, left(), again);
            // The deadline passed on the way: the agent's refusal is the answer.
            if (rc != 0 && remaining_ms(give_up) == 0) {
                rc = 0;
                break;
            }
            if (rc == 0) reply.swap(again);
        }
        if (serial != nullptr) *serial = q.serial;
        // A late reply would answer the next request: start that one on a new connection.
        if (rc != 0 || refused_for_room(reply)) close_queue(q);
    }
    if (rc != 0) {
        if (transport_failed != nullptr) *transport_failed = true;
        note_failed_exchange(rc, node);
        return rc;
    }
    rvw::rep_header h;
    const uint8_t *p = nullptr;
    if (rvw::decode_reply(reply.data(), reply.size(), &h, &p) != rvw::DECODE_OK) {
        rc = unpack_reply(reply, body);
        if (transport_failed != nullptr) *transport_failed = true;
        note_failed_exchange(rc, node);
        return rc;
    }
    if (h.status == RVE_NOT_PERMITTED || h.status == RVE_STORE_FAILED) note_refused_exchange(static_cast<int>(h.status));
    return unpack_reply(reply, body);
}

// One GETNEXT of a process listing. This host's listings go in batches; a module's are
// fetched in bulk by the supervisor, which pages them to the shell by GETNEXT.
int listing_page(queue &q, uint32_t opcode, uint32_t caller, uint32_t node, const void *req,
                 uint32_t req_len, std::vector<uint8_t> &body) {
    if (node == NODE_LOCAL) {
        return listing_getnext(node, req, [&](uint32_t kind, std::vector<uint8_t> &reply, bool &failed,
                                              uint64_t &serial) {
            return exchange(q, opcode, kind, caller, node, req, req_len, reply, &failed, &serial);
        }, body);
    }
    // A module's listing that ends on a failure (the module did not answer, was refused, or
    // failed the page) is output that is not whole, on its first page as on any other: the
    // library ends the listing quietly, so the failure is counted here, naming the module.
    bool transport_failed = false;
    int rc = exchange(q, opcode, REQ_GETNEXT, caller, node, req, req_len, body, &transport_failed);
    // A record too short to be one: the library ends the listing there, as on a failure.
    if (rc == 0 && !body.empty() && body.size() < PROC_INFO_REC_SIZE) {
        body.clear();
        rc = RVE_BAD_MESSAGE;
    }
    if (rc != 0 && !transport_failed) note_failed_exchange(rc, node);
    return rc;
}

std::shared_ptr<queue> find(uint32_t handle) {
    std::lock_guard<std::mutex> lock(tab().m);
    auto it = tab().queues.find(handle);
    return it == tab().queues.end() ? nullptr : it->second;
}

// The platform's own queue, bound on first use.
struct own_queue {
    std::mutex m;
    std::shared_ptr<queue> q;
    uint32_t shared = RV_NO_QUEUE; // a bound queue of the caller's that carries these instead
};

own_queue &own() {
    static own_queue o;
    return o;
}

} // namespace

void set_last_errno(int err) { last_errno = err; }

void set_last_refusal(const std::string &why) { last_refusal = why; }

std::string last_refusal_text() { return last_refusal; }

int exchange_on_queue(uint32_t handle, uint32_t opcode, uint32_t req_kind, uint32_t caller,
                      uint32_t node, const void *req, uint32_t req_len, std::vector<uint8_t> &body) {
    std::shared_ptr<queue> q = find(handle);
    if (q == nullptr) {
        set_last_errno(EBADF);
        return RVE_BAD_QUEUE;
    }
    if (!is_listing_getnext(opcode, req_kind, req, req_len))
        return exchange(*q, opcode, req_kind, caller, node, req, req_len, body);
    // However the listing's source answers, the rows of one command stay within their bound.
    int rc = listing_page(*q, opcode, caller, node, req, req_len, body);
    if (rc == 0 && !body.empty() && !count_listed_row()) {
        body.clear();
        rc = RVE_LISTING_BOUND;
        note_failed_exchange(rc, node);
    }
    return rc;
}

int platform_call(uint32_t opcode, const void *req, uint32_t req_len, std::vector<uint8_t> &body) {
    std::shared_ptr<queue> q;
    {
        std::lock_guard<std::mutex> lock(own().m);
        if (own().shared != RV_NO_QUEUE) q = find(own().shared);
        if (q == nullptr && own().q == nullptr) own().q = std::make_shared<queue>();
        if (q == nullptr) q = own().q;
    }
    return exchange(*q, opcode, REQ_GET, 0, NODE_LOCAL, req, req_len, body);
}

int call_on_queue(uint32_t q_handle, uint32_t opcode, const void *req, uint32_t req_len,
                  std::vector<uint8_t> &body) {
    if (q_handle == RV_NO_QUEUE) return platform_call(opcode, req, req_len, body);
    return exchange_on_queue(q_handle, opcode, REQ_GET, 0, NODE_LOCAL, req, req_len, body);
}

void share_queue(uint32_t handle) {
    std::lock_guard<std::mutex> lock(own().m);
    own().shared = handle;
}

void reset_platform_queue() {
    std::shared_ptr<queue> q;
    {
        std::lock_guard<std::mutex> lock(own().m);
        q.swap(own().q);
    }
    if (q != nullptr) {
        std::lock_guard<std::mutex> lock(q->m);
        close_queue(*q);
    }
    {
        std::lock_guard<std::mutex> lock(idle_pool().m);
        for (const pooled &p : idle_pool().idle) close(p.fd);
        idle_pool().idle.clear();
    }
    forget_batches();
}

} // namespace rvp::detail

using namespace rvp::detail;

extern "C" {

uint32_t mts_bind(uint32_t, uint32_t, uint32_t, const char *) {
    auto q = std::make_shared<queue>();
    if (ready_queue(*q, current_settings()) != 0) return RV_NO_QUEUE;
    std::lock_guard<std::mutex> lock(tab().m);
    uint32_t handle = tab().next;
    // Handles are never reused soon, never 0 and never all ones.
    do {
        handle = tab().next++;
        if (tab().next == RV_NO_QUEUE) tab().next = 1;
    } while (handle == 0 || handle == RV_NO_QUEUE || tab().queues.count(handle) != 0);
    tab().queues.emplace(handle, std::move(q));
    return handle;
}

int mts_unbind(uint32_t handle, uint32_t) {
    std::shared_ptr<queue> q;
    {
        std::lock_guard<std::mutex> lock(tab().m);
        auto it = tab().queues.find(handle);
        if (it == tab().queues.end()) {
            set_last_errno(EBADF);
            return -1;
        }
        q = std::move(it->second);
        tab().queues.erase(it);
    }
    std::lock_guard<std::mutex> lock(q->m);
    give_back(*q);
    return 0;
}

int mts_errno_get(int) { return last_errno; }

} // extern "C"
