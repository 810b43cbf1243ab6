// The module side: a ROUTER that answers the supervisors' requests and pings.
#include "chassis_internal.h"
#include "listing_wire.h"

#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <rvchassis/chassis.h>
#include <runview/rv_errors.h>
#include <thread>

namespace rvc {

struct server {
    config cfg;
    void *ctx = nullptr;
    void *sock = nullptr;
    zap_handler *zap = nullptr;
    handler_fn fn = nullptr;
    void *user = nullptr;
    std::string endpoint;
    std::atomic<bool> stop{false};
    std::thread thread;

    // The lease of a redundant pair of supervisors: at most one holder at a time, touched by the
    // server's thread alone.
    std::chrono::steady_clock::time_point started;
    std::string holder; // who holds it: the admitted key (and the slot it gave); empty: nobody
    uint32_t holder_slot = 0;
    std::chrono::steady_clock::time_point until;
};

namespace {

void send_message(void *sock, const std::string &identity, uint8_t type, uint32_t seq,
                  const void *body, size_t len) {
    auto env = env_encode(type, seq);
    // A supervisor that vanished or stopped reading makes the reply undeliverable; the ROUTER
    // drops it rather than block the other supervisors.
    if (zmq_send(sock, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) return;
    zmq_send(sock, env.data(), env.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT);
    zmq_send(sock, body, len, ZMQ_DONTWAIT);
}

// A supervisor's lease request: granted when nobody holds the lease, when the holder's grant
// ran out, or to the holder itself (a renewal). A module that has just started grants nothing
// for one lease, since it cannot know what it granted before it restarted.
void answer_lease(server &s, const frames &f, uint32_t seq) {
    using clock = std::chrono::steady_clock;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(f.part[2].data());
    uint32_t slot = get_be32(b + offsetof(lease_req, slot));
    uint32_t lease_ms = std::min(get_be32(b + offsetof(lease_req, lease_ms)), LEASE_MAX_MS);
    auto now = clock::now();
    std::string who = f.user_id + "/" + std::to_string(slot);
    bool expired = s.holder.empty() || now >= s.until;
    bool settled = now - s.started >= std::chrono::milliseconds(lease_ms);
    uint32_t granted = 0;
    if (who == s.holder && !expired) {
        granted = 1;
    } else if (expired && settled) {
        if (who != s.holder)
            log_line("lease granted to the supervisor in slot %u%s", slot,
                     s.holder.empty() ? "" : (" (it was slot " + std::to_string(s.holder_slot) + "'s)").c_str());
        s.holder = who;
        s.holder_slot = slot;
        granted = 1;
    }
    if (granted != 0) s.until = now + std::chrono::milliseconds(lease_ms);
    bool held = !s.holder.empty() && now < s.until;
    auto left = held ? std::chrono::duration_cast<std::chrono::milliseconds>(s.until - now).count() : 0;
    uint8_t body[sizeof(lease_rep)];
    put_be32(body + offsetof(lease_rep, granted), granted);
    put_be32(body + offsetof(lease_rep, holder_slot), held ? s.holder_slot : 0);
    put_be32(body + offsetof(lease_rep, left_ms), static_cast<uint32_t>(left));
    send_message(s.sock, f.part[0], ENV_PONG, seq, body, sizeof body);
}

// A lease request that is a well-formed ping: the pong carries the answer.
bool is_lease_ping(const frames &f, envelope &e) {
    return f.count == 3 && !f.truncated && env_decode(f.part[1].data(), f.part[1].size(), e) &&
           e.type == ENV_PING && f.part[2].size() == sizeof(lease_req);
}

void answer(server &s, const frames &f, std::vector<uint8_t> &reply) {
    envelope e{};
    if (is_lease_ping(f, e)) {
        answer_lease(s, f, e.seq);
        return;
    }
    uint8_t type = 0;
    uint32_t seq = 0;
    if (module_answer(f, s.fn, s.user, s.cfg.max_message, type, seq, reply))
        send_message(s.sock, f.part[0], type, seq, reply.data(), reply.size());
}

void run(server *s) {
    std::vector<uint8_t> reply;
    frames f;
    while (!s->stop.load()) {
        zmq_pollitem_t item{s->sock, 0, ZMQ_POLLIN, 0};
        // The 100 ms timeout bounds how long an idle thread takes to notice stop; a poll cut short
        // by a signal goes back to the same check.
        if (zmq_poll(&item, 1, 100) <= 0) continue;
        while (!s->stop.load() && recv_frames(s->sock, f) > 0) answer(*s, f, reply);
    }
}

// The order matters: zmq_ctx_term waits until every socket of the context is closed, the ZAP
// handler's included. The server's thread must be joined or never started. Parts not yet made are
// null and skipped.
void destroy_parts(server *s) {
    if (s->sock != nullptr) zmq_close(s->sock);
    zap_stop(s->zap);
    if (s->ctx != nullptr) zmq_ctx_term(s->ctx);
    delete s;
}

} // namespace

server *server_create(const config &cfg, handler_fn fn, void *user, std::string &err) {
    if (cfg.listen.empty() || fn == nullptr) {
        err = "the chassis server needs a listen endpoint and a handler";
        return nullptr;
    }
    auto *s = new server;
    s->cfg = cfg;
    s->fn = fn;
    s->user = user;
    s->ctx = zmq_ctx_new();
    if (s->ctx == nullptr) {
        err = std::string("cannot make a ZeroMQ context: ") + zmq_strerror(zmq_errno());
        delete s;
        return nullptr;
    }
    key_pair keys;
    if (!cfg.insecure) {
        if (!keys_load(cfg.public_key_file, cfg.secret_key_file, keys, err)) {
            destroy_parts(s);
            return nullptr;
        }
        // Without a ZAP handler libzmq would let every CURVE client in, so it comes first.
        s->zap = zap_start(s->ctx, cfg.supervisor_keys, err);
        if (s->zap == nullptr) {
            destroy_parts(s);
            return nullptr;
        }
    }
    s->sock = zmq_socket(s->ctx, ZMQ_ROUTER);
    if (s->sock == nullptr) err = std::string("cannot make a socket: ") + zmq_strerror(zmq_errno());
    bool ready = s->sock != nullptr && set_common_options(s->sock, cfg, err) &&
                 (cfg.insecure || set_curve_server(s->sock, keys, err));
    explicit_bzero(keys.secret_key.data(), keys.secret_key.size());
    if (!ready) {
        destroy_parts(s);
        return nullptr;
    }
    if (zmq_bind(s->sock, cfg.listen.c_str()) != 0) {
        err = "cannot listen on " + cfg.listen + ": " + zmq_strerror(zmq_errno());
        destroy_parts(s);
        return nullptr;
    }
    char last[256] = {0};
    size_t last_len = sizeof(last) - 1;
    zmq_getsockopt(s->sock, ZMQ_LAST_ENDPOINT, last, &last_len);
    s->endpoint = last;
    if (cfg.insecure)
        log_line("listening on %s without encryption or authentication (insecure = true)",
                 s->endpoint.c_str());
    s->started = std::chrono::steady_clock::now();
    s->thread = std::thread(run, s);
    return s;
}

std::string server_endpoint(const server *s) { return s->endpoint; }

void server_destroy(server *s) {
    if (s == nullptr) return;
    s->stop.store(true);
    s->thread.join();
    destroy_parts(s);
}

void server_set_refusals(server *s, refusal_fn fn, void *user) {
    if (s != nullptr) zap_set_refusals(s->zap, fn, user);
}

} // namespace rvc
