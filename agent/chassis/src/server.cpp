// The module side: a ROUTER that answers the supervisors' requests and pings.
#include "chassis_internal.h"
#include "listing_wire.h"

#include <zmq.h>

#include <atomic>
#include <rvchassis/chassis.h>
#include <runview/rv_errors.h>
#include <thread>

namespace rvc {

// Serves supervisors' messages on one ROUTER socket, one at a time on one thread. server_create
// builds the parts and starts run; run polls, reads a message into frames and hands it to answer,
// where module_answer fills the reply that send_message returns to the sender. A slow handler
// therefore delays every request behind it. Once the thread runs, the socket belongs to it, and
// the other side only sets stop; server_destroy joins the thread before the parts are freed.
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

// The first frame is the routing id that the ROUTER put in front of the message, so the reply goes
// back to the connection that asked. When module_answer returns false, nothing is sent.
void answer(server &s, const frames &f, std::vector<uint8_t> &reply) {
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
    // The secret is wiped before ready is looked at, so it goes whether or not the options took;
    // libzmq holds its own copy by now.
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
    // Started last, because the failure paths above call destroy_parts, which does not join.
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

} // namespace rvc
