// Socket options and message reading shared by the router, the pinger and the server.
#include "chassis_internal.h"

#include <zmq.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace rvc {

void log_line(const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "rvchassis: %s\n", line);
}

namespace {

bool set_opt(void *sock, int opt, const void *value, size_t len, const char *name,
             std::string &err) {
    if (zmq_setsockopt(sock, opt, value, len) == 0) return true;
    err = std::string("cannot set ") + name + ": " + zmq_strerror(zmq_errno());
    return false;
}

bool set_int(void *sock, int opt, int value, const char *name, std::string &err) {
    return set_opt(sock, opt, &value, sizeof(value), name, err);
}

} // namespace

bool set_common_options(void *sock, const config &cfg, std::string &err) {
    int64_t max = static_cast<int64_t>(cfg.max_message);
    return set_int(sock, ZMQ_LINGER, 0, "ZMQ_LINGER", err) &&
           set_opt(sock, ZMQ_MAXMSGSIZE, &max, sizeof(max), "ZMQ_MAXMSGSIZE", err) &&
           // A module that restarts is found again within a second, not after a growing backoff.
           set_int(sock, ZMQ_RECONNECT_IVL, 100, "ZMQ_RECONNECT_IVL", err) &&
           set_int(sock, ZMQ_RECONNECT_IVL_MAX, 1000, "ZMQ_RECONNECT_IVL_MAX", err) &&
           // A peer that opens a connection and never completes the handshake is dropped.
           set_int(sock, ZMQ_HANDSHAKE_IVL, 5000, "ZMQ_HANDSHAKE_IVL", err);
}

bool set_curve_client(void *sock, const key_pair &own, const std::string &server_key,
                      std::string &err) {
    return set_opt(sock, ZMQ_CURVE_SERVERKEY, server_key.c_str(), KEY_TEXT_LEN,
                   "ZMQ_CURVE_SERVERKEY", err) &&
           set_opt(sock, ZMQ_CURVE_PUBLICKEY, own.public_key.c_str(), KEY_TEXT_LEN,
                   "ZMQ_CURVE_PUBLICKEY", err) &&
           set_opt(sock, ZMQ_CURVE_SECRETKEY, own.secret_key.c_str(), KEY_TEXT_LEN,
                   "ZMQ_CURVE_SECRETKEY", err);
}

bool set_curve_server(void *sock, const key_pair &own, std::string &err) {
    return set_int(sock, ZMQ_CURVE_SERVER, 1, "ZMQ_CURVE_SERVER", err) &&
           set_opt(sock, ZMQ_CURVE_SECRETKEY, own.secret_key.c_str(), KEY_TEXT_LEN,
                   "ZMQ_CURVE_SECRETKEY", err) &&
           // The domain makes libzmq ask the ZAP handler about every peer.
           set_opt(sock, ZMQ_ZAP_DOMAIN, "rvchassis", 9, "ZMQ_ZAP_DOMAIN", err);
}

int recv_frames(void *sock, frames &out) {
    out.count = 0;
    out.truncated = false;
    out.user_id.clear();
    for (;;) {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        bool first = out.count == 0 && !out.truncated;
        if (zmq_msg_recv(&msg, sock, first ? ZMQ_DONTWAIT : 0) < 0) {
            int why = zmq_errno();
            zmq_msg_close(&msg);
            // The rest of a message is there once its first frame is: a signal that cuts the
            // wait for it short is waited through, or the rest would be read as a message of
            // its own. Any other failure loses the whole message, never half of it.
            if (!first && why == EINTR) continue;
            out.count = 0;
            out.truncated = false;
            return -1;
        }
        if (out.count < frames::MAX) {
            out.part[out.count++].assign(static_cast<const char *>(zmq_msg_data(&msg)),
                                         zmq_msg_size(&msg));
        } else {
            out.truncated = true;
        }
        if (out.user_id.empty()) {
            // The frames the socket made itself (a ROUTER's routing id) carry no metadata.
            const char *who = zmq_msg_gets(&msg, "User-Id");
            if (who != nullptr) out.user_id = who;
        }
        bool more = zmq_msg_more(&msg) != 0;
        zmq_msg_close(&msg);
        if (!more) return out.count;
    }
}

} // namespace rvc
