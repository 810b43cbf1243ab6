// The supervisor side: remote exchanges with the module agents of the chassis.
#include "listing_wire.h"
#include "router_state.h"

#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <sys/resource.h>
#include <runview/rv_errors.h>

namespace rvc {
namespace {

using clock = std::chrono::steady_clock;

// How often a waiting exchange looks whether the pinger saw the handshake fail.
constexpr int REFUSAL_CHECK_MS = 50;

int ms_left(clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return 0;
    return left.count() < REFUSAL_CHECK_MS ? static_cast<int>(left.count()) : REFUSAL_CHECK_MS;
}

int64_t steady_ns(clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Nothing came in time: a refused handshake explains it better than a timeout.
int no_answer(module_link &l) {
    set_status(l, MODULE_DOWN);
    return l.refused.load() ? RVE_MODULE_REFUSED : RVE_MODULE_TIMEOUT;
}

// The exchange holding the socket gave up unanswered: the exchanges queued behind it share
// its outcome.
int gave_up(module_link &l) {
    l.gave_up_at.store(steady_ns(clock::now()));
    return no_answer(l);
}

// Sends the request once a connection is up (the socket queues nothing for a module it is not
// connected to, so nothing stale reaches a module that comes back).
int send_request(module_link &l, uint8_t type, uint32_t seq, const uint8_t *request, size_t len,
                 clock::time_point deadline) {
    auto env = env_encode(type, seq);
    for (;;) {
        if (zmq_send(l.sock, env.data(), env.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0) {
            // The rest of a multipart message always follows its first frame.
            return zmq_send(l.sock, request, len, 0) >= 0 ? 0 : RVE_IO;
        }
        if (zmq_errno() != EAGAIN) return RVE_IO;
        if (l.refused.load()) return RVE_MODULE_REFUSED;
        int wait = ms_left(deadline);
        if (wait == 0) return gave_up(l);
        zmq_pollitem_t item{l.sock, 0, ZMQ_POLLOUT, 0};
        zmq_poll(&item, 1, wait);
    }
}

int await_reply(module_link &l, uint8_t reply_type, uint32_t seq, std::vector<uint8_t> &reply,
                clock::time_point deadline) {
    frames f;
    for (;;) {
        while (recv_frames(l.sock, f) > 0) {
            int rc = 0;
            if (!take_module_reply(f, reply_type, seq, reply, rc)) continue;
            if (rc == 0) set_status(l, MODULE_ONLINE);
            return rc;
        }
        int wait = ms_left(deadline);
        if (wait == 0) return gave_up(l);
        zmq_pollitem_t item{l.sock, 0, ZMQ_POLLIN, 0};
        zmq_poll(&item, 1, wait);
    }
}

} // namespace

int link_exchange(router &r, module_link &l, uint8_t type, const uint8_t *request, size_t len,
                  std::vector<uint8_t> &reply) {
    auto began = clock::now();
    auto deadline = began + std::chrono::milliseconds(r.cfg.deadline_ms);
    // Exchanges to one module go one at a time over its socket. Each waits for its turn only
    // within its own deadline, and one that waited while the exchange before it went
    // unanswered for a whole deadline ends at once: otherwise concurrent callers of a dead
    // module would queue, each for the full deadline of every one ahead.
    std::unique_lock<std::timed_mutex> hold(l.mu, std::defer_lock);
    if (!hold.try_lock_until(deadline)) return no_answer(l);
    if (l.gave_up_at.load() > steady_ns(began)) return no_answer(l);
    if (l.missed.load()) return no_answer(l);
    uint32_t gen = l.renew_gen.load();
    if (gen != l.sock_gen) {
        std::string err;
        void *fresh = open_module_socket(r, l, err);
        if (fresh == nullptr) {
            log_line("slot %u: %s", l.slot.slot, err.c_str());
            return RVE_IO;
        }
        zmq_close(l.sock);
        l.sock = fresh;
        l.sock_gen = gen;
    }
    frames stale;
    while (recv_frames(l.sock, stale) > 0) {
    }
    uint32_t seq = ++l.seq;
    int rc = send_request(l, type, seq, request, len, deadline);
    if (rc != 0) return rc;
    return await_reply(l, type == ENV_LISTING ? ENV_LISTING_REPLY : ENV_REPLY, seq, reply,
                       deadline);
}

namespace {

void destroy_parts(router *r) {
    for (auto &l : r->links)
        if (l->sock != nullptr) zmq_close(l->sock);
    explicit_bzero(r->keys.secret_key.data(), r->keys.secret_key.size());
    if (r->ctx != nullptr) zmq_ctx_term(r->ctx);
    delete r;
}

// Each module takes four ZeroMQ sockets here (requests, pings, the pings' monitor and its
// inproc peer) and about five descriptors (their mailboxes and two tcp connections: 1,241 with
// 254 modules). The usual soft limit of 1024 descriptors ends near 200 modules and libzmq's 1023
// sockets leave a full chassis no room, so both are raised to what the configured modules need
// (the descriptors only up to the hard limit, and no further than needed: the services inherit
// the soft limit).
bool fit_limits(router &r, size_t modules, std::string &err) {
    const int sockets = static_cast<int>(modules * 4 + 64);
    if (sockets > zmq_ctx_get(r.ctx, ZMQ_MAX_SOCKETS) &&
        zmq_ctx_set(r.ctx, ZMQ_MAX_SOCKETS, sockets) != 0) {
        err = std::string("cannot allow ") + std::to_string(sockets) +
              " ZeroMQ sockets: " + zmq_strerror(zmq_errno());
        return false;
    }
    const rlim_t files = modules * 6 + 256;
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= files) return true;
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= files ? files : lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) raised = lim;
    if (raised.rlim_cur < files)
        log_line("%zu modules need about %llu open files; the limit is %llu (raise the hard limit)",
                 modules, static_cast<unsigned long long>(files),
                 static_cast<unsigned long long>(raised.rlim_cur));
    return true;
}

} // namespace

void *open_module_socket(router &r, const module_link &l, std::string &err) {
    void *sock = zmq_socket(r.ctx, ZMQ_DEALER);
    if (sock == nullptr) {
        err = std::string("cannot make a socket: ") + zmq_strerror(zmq_errno());
        return nullptr;
    }
    int immediate = 1;
    bool ready = set_common_options(sock, r.cfg, err);
    if (ready && zmq_setsockopt(sock, ZMQ_IMMEDIATE, &immediate, sizeof(immediate)) != 0) {
        err = std::string("cannot set ZMQ_IMMEDIATE: ") + zmq_strerror(zmq_errno());
        ready = false;
    }
    if (ready && !r.cfg.insecure) ready = set_curve_client(sock, r.keys, l.slot.public_key, err);
    if (ready && zmq_connect(sock, l.slot.endpoint.c_str()) != 0) {
        err = "slot " + std::to_string(l.slot.slot) + ": cannot connect to " + l.slot.endpoint +
              ": " + zmq_strerror(zmq_errno());
        ready = false;
    }
    if (!ready) {
        zmq_close(sock);
        return nullptr;
    }
    return sock;
}

router *router_create(const config &cfg, std::string &err) {
    auto *r = new router;
    r->cfg = cfg;
    r->ctx = zmq_ctx_new();
    if (r->ctx == nullptr) {
        err = std::string("cannot make a ZeroMQ context: ") + zmq_strerror(zmq_errno());
        delete r;
        return nullptr;
    }
    bool remote = false;
    size_t modules = 0;
    for (const slot_config &s : cfg.slots) {
        remote = remote || !s.local;
        modules += s.local ? 0 : 1;
    }
    if (!fit_limits(*r, modules, err)) {
        destroy_parts(r);
        return nullptr;
    }
    if (remote && !cfg.insecure &&
        !keys_load(cfg.public_key_file, cfg.secret_key_file, r->keys, err)) {
        destroy_parts(r);
        return nullptr;
    }
    for (const slot_config &s : r->cfg.slots) {
        if (s.slot == 0 || s.slot > cfg.slot_count) continue; // config_parse refuses these
        if (s.local) {
            r->local = &s;
            continue;
        }
        auto l = std::make_unique<module_link>();
        l->slot = s;
        l->voter = cfg.active_slot != 0 && !is_supervisor_type(s.type);
        if (l->voter) ++r->voters;
        l->sock = open_module_socket(*r, *l, err);
        if (l->sock == nullptr) {
            destroy_parts(r);
            return nullptr;
        }
        r->by_slot[s.slot] = l.get();
        r->links.push_back(std::move(l));
    }
    if (cfg.insecure && remote)
        log_line("talking to the modules without encryption or authentication (insecure = true)");
    r->paired = cfg.active_slot != 0 && r->voters > 0;
    r->quorum = r->voters / 2 + 1;
    r->created = clock::now();
    if (r->paired)
        log_line("supervisor in slot %u of the pair (configured %s): active while it holds the lease of %u of "
                 "the %u modules",
                 cfg.own_slot, cfg.own_slot == cfg.active_slot ? "active" : "standby", r->quorum, r->voters);
    r->pinger = std::thread(run_pinger, r);
    return r;
}

void router_set_local(router *r, handler_fn fn, void *user) {
    r->local_fn = fn;
    r->local_user = user;
}

int router_route(void *user, uint32_t node, const uint8_t *request, size_t len,
                 std::vector<uint8_t> &reply) {
    router &r = *static_cast<router *>(user);
    uint32_t slot = node_address_slot(node);
    uint32_t kind = node_address_kind(node);
    if (slot == 0 || slot > r.cfg.slot_count ||
        (kind != NODE_KIND_SUPERVISOR && kind != NODE_KIND_LINE_CARD))
        return RVE_NO_SUCH_NODE;
    const slot_config *s = r.by_slot[slot] != nullptr ? &r.by_slot[slot]->slot : nullptr;
    if (s == nullptr && r.local != nullptr && r.local->slot == slot) s = r.local;
    if (s == nullptr) return RVE_SLOT_EMPTY;
    if (module_node_address(s->slot, s->type) != node) return RVE_NO_SUCH_NODE; // wrong kind of card
    if (len > r.cfg.max_message) return RVE_TOO_LARGE;
    if (s->local) {
        if (r.local_fn == nullptr) return RVE_UNAVAILABLE;
        try {
            reply.clear();
            r.local_fn(r.local_user, request, len, reply);
            return 0;
        } catch (const std::bad_alloc &) {
            return RVE_NO_MEMORY;
        }
    }
    try {
        module_link &l = *r.by_slot[slot];
        // A process listing is fetched from the module in bulk and paged to the caller here.
        if (is_listing_page(request, len)) return listing_route(r, l, request, len, reply);
        return link_exchange(r, l, ENV_REQUEST, request, len, reply);
    } catch (const std::bad_alloc &) {
        return RVE_NO_MEMORY;
    }
}

void set_status(module_link &l, uint8_t status) {
    uint8_t before = l.status.exchange(status);
    const char *endpoint = l.slot.endpoint.c_str();
    if (status == MODULE_ONLINE && before != MODULE_ONLINE) {
        bool again = l.ever_online.exchange(true);
        log_line("slot %u: the module at %s answers%s", l.slot.slot, endpoint, again ? " again" : "");
    } else if (status != MODULE_ONLINE && before == MODULE_ONLINE) {
        log_line("slot %u: the module at %s stopped answering%s", l.slot.slot, endpoint,
                 l.refused.load() ? " (the handshake was refused)" : "");
    } else if (status != MODULE_ONLINE && !l.ever_online.load() && !l.told_down.exchange(true)) {
        log_line("slot %u: the module at %s does not answer%s", l.slot.slot, endpoint,
                 l.refused.load() ? " (the handshake was refused)" : "");
    }
}

int router_directory(void *user, uint8_t *entries, uint32_t count) {
    const router &r = *static_cast<const router *>(user);
    for (uint32_t i = 0; i < count; ++i) {
        module_entry e{};
        e.mod_status = MODULE_ABSENT;
        uint32_t slot = i + 1;
        if (slot <= r.cfg.slot_count && r.local != nullptr && r.local->slot == slot) {
            e.mod_type = r.local->type;
            e.mod_present = 1;
            e.mod_status = MODULE_ONLINE;
        } else if (slot <= r.cfg.slot_count && r.by_slot[slot] != nullptr) {
            // A configured module that stopped answering is still in its slot: it is listed, so
            // that a report shows its failure rather than leaving it out.
            const module_link *l = r.by_slot[slot];
            e.mod_type = l->slot.type;
            e.mod_present = 1;
            e.mod_status = l->status.load();
        }
        std::memcpy(entries + static_cast<size_t>(i) * MODULE_ENTRY_SIZE, &e, sizeof e);
    }
    return 0;
}

int64_t majority_until_ns(const router &r) {
    if (!r.paired) return 0;
    int64_t ends[MAX_SLOTS];
    unsigned n = 0;
    for (const auto &l : r.links)
        if (l->voter) ends[n++] = l->lease_until_ns.load();
    if (n < r.quorum) return 0;
    // The quorum-th latest end: until then at least a majority still holds for this supervisor.
    std::nth_element(ends, ends + (r.quorum - 1), ends + n, std::greater<int64_t>());
    return ends[r.quorum - 1];
}

uint32_t router_sup_state(const router *r) {
    if (r == nullptr || !r->paired) return 1;
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
    return majority_until_ns(*r) > now ? 1 : 2;
}

void router_set_events(router *r, router_event_fn fn, void *user) {
    if (r == nullptr) return;
    r->events.store(nullptr);
    r->events_user = user;
    r->events.store(fn);
}

void router_destroy(router *r) {
    if (r == nullptr) return;
    r->stop.store(true);
    if (r->pinger.joinable()) r->pinger.join();
    destroy_parts(r);
}

} // namespace rvc
