// The ZAP handler: libzmq asks it about every peer that completes a CURVE handshake with a
// module's server, and only the supervisors of the configuration are let in.
#include "chassis_internal.h"

#include <zmq.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace rvc {

struct zap_handler {
    void *sock = nullptr;
    std::string last_refused; // a peer that retries is logged once a minute, not per attempt
    std::chrono::steady_clock::time_point last_logged;
    std::vector<std::string> admitted; // binary keys, KEY_LEN bytes each
    std::atomic<bool> stop{false};
    std::thread thread;
    std::atomic<refusal_fn> on_refusal{nullptr};
    void *refusal_user = nullptr;
};

namespace {

void tell_refusal(zap_handler &z, const std::string &address, const std::string &reason) {
    refusal_fn fn = z.on_refusal.load();
    if (fn != nullptr) fn(z.refusal_user, address, reason);
}

// The request id is echoed so that libzmq can match the verdict to its question. code must be
// three characters long, as its length is fixed here; the last frame is empty metadata.
void send_reply(void *sock, const std::string &request_id, const char *code, const char *text,
                const std::string &user) {
    zmq_send(sock, "1.0", 3, ZMQ_SNDMORE);
    zmq_send(sock, request_id.data(), request_id.size(), ZMQ_SNDMORE);
    zmq_send(sock, code, 3, ZMQ_SNDMORE);
    zmq_send(sock, text, std::char_traits<char>::length(text), ZMQ_SNDMORE);
    zmq_send(sock, user.data(), user.size(), ZMQ_SNDMORE);
    zmq_send(sock, "", 0, 0);
}

// One request: version, request id, domain, address, routing id, mechanism, credentials.
void answer(zap_handler &z, const frames &f) {
    if (f.count < 6 || f.part[0] != "1.0") {
        log_line("malformed ZAP request dropped");
        if (f.count >= 2) send_reply(z.sock, f.part[1], "500", "malformed request", "");
        return;
    }
    const std::string &address = f.part[3];
    const std::string &mechanism = f.part[5];
    if (mechanism != "CURVE" || f.count < 7 || f.part[6].size() != KEY_LEN) {
        log_line("refused a peer at %s: mechanism %s is not admitted", address.c_str(),
                 mechanism.c_str());
        tell_refusal(z, address, "chassis: mechanism " + mechanism + " is not admitted");
        send_reply(z.sock, f.part[1], "400", "mechanism not admitted", "");
        return;
    }
    char text[KEY_TEXT_LEN + 1];
    zmq_z85_encode(text, reinterpret_cast<const uint8_t *>(f.part[6].data()), KEY_LEN);
    for (const std::string &k : z.admitted) {
        if (k == f.part[6]) {
            send_reply(z.sock, f.part[1], "200", "OK", text);
            return;
        }
    }
    auto now = std::chrono::steady_clock::now();
    if (z.last_refused != f.part[6] || now - z.last_logged > std::chrono::minutes(1)) {
        log_line("refused a peer at %s: public key %s is not a supervisor of this module",
                 address.c_str(), text);
        z.last_refused = f.part[6];
        z.last_logged = now;
        tell_refusal(z, address, std::string("chassis: public key ") + text + " is not a supervisor of this module");
    }
    send_reply(z.sock, f.part[1], "400", "key not admitted", "");
}

void run(zap_handler *z) {
    while (!z->stop.load()) {
        zmq_pollitem_t item{z->sock, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, 100) <= 0) continue;
        frames f;
        while (recv_frames(z->sock, f) > 0) answer(*z, f);
    }
}

} // namespace

// One key that does not decode fails the whole start, before any socket exists. An empty list
// admits nobody.
zap_handler *zap_start(void *ctx, const std::vector<std::string> &admitted, std::string &err) {
    auto *z = new zap_handler;
    for (const std::string &k : admitted) {
        uint8_t bin[KEY_LEN];
        if (!key_text_valid(k) || zmq_z85_decode(bin, k.c_str()) == nullptr) {
            err = "an admitted key is not a Z85 key";
            delete z;
            return nullptr;
        }
        z->admitted.emplace_back(reinterpret_cast<const char *>(bin), KEY_LEN);
    }
    z->sock = zmq_socket(ctx, ZMQ_REP);
    // With no linger, an unsent reply cannot hold up the end of the context.
    int linger = 0;
    if (z->sock == nullptr || zmq_setsockopt(z->sock, ZMQ_LINGER, &linger, sizeof(linger)) != 0 ||
        zmq_bind(z->sock, "inproc://zeromq.zap.01") != 0) {
        // The error text is taken before zmq_close, which may change the error number.
        err = std::string("cannot start the ZAP handler: ") + zmq_strerror(zmq_errno());
        if (z->sock != nullptr) zmq_close(z->sock);
        delete z;
        return nullptr;
    }
    z->thread = std::thread(run, z);
    return z;
}

void zap_set_refusals(zap_handler *z, refusal_fn fn, void *user) {
    if (z == nullptr) return;
    z->on_refusal.store(nullptr);
    z->refusal_user = user;
    z->on_refusal.store(fn);
}

// The thread is joined before its socket is closed, since a ZeroMQ socket must not be used by two
// threads at once.
void zap_stop(zap_handler *z) {
    if (z == nullptr) return;
    z->stop.store(true);
    z->thread.join();
    zmq_close(z->sock);
    delete z;
}

} // namespace rvc
