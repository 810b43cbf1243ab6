// Shared by the chassis sources: the envelope of chassis messages, logging, socket helpers.
#pragma once

#include <rvchassis/chassis.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace rvc {

// Every chassis message is two frames: this 8-byte envelope, then the body. The sequence number
// pairs a reply with its request, so that a late reply to an abandoned request is never taken
// for the answer to the next one.
constexpr uint8_t ENV_VERSION = 1;
enum env_type : uint8_t {
    ENV_REQUEST = 1, // body: one request message for the node agent
    ENV_PING = 2,    // body: empty, or a lease_req (its pong then a lease_rep)
    ENV_LISTING = 3, // body: listing_request_head, then a GETNEXT of a process listing
    ENV_REPLY = 0x81,
    ENV_PONG = 0x82,
    ENV_ERROR = 0x83,         // body: a 4-byte failure code, big-endian
    ENV_LISTING_REPLY = 0x84, // body: listing_reply_head, then its records
};
constexpr size_t ENV_LEN = 8;

// A supervisor of a redundant pair asks for the lease with its pings: the ping's body is a
// lease request, the pong's a lease answer (both empty for a single supervisor's pings). Words
// big-endian.
struct lease_req {
    uint32_t slot;     // the asking supervisor's slot, for the module's log and answers
    uint32_t lease_ms; // how long a grant lasts
};
static_assert(sizeof(lease_req) == 8);
static_assert(offsetof(lease_req, lease_ms) == 4);
struct lease_rep {
    uint32_t granted;     // 1: the asker holds the lease for lease_ms from the module's receipt
    uint32_t holder_slot; // who holds it now (0: nobody)
    uint32_t left_ms;     // how long the holder's grant still runs
};
static_assert(sizeof(lease_rep) == 12);
static_assert(offsetof(lease_rep, holder_slot) == 4);
static_assert(offsetof(lease_rep, left_ms) == 8);
constexpr uint32_t LEASE_MAX_MS = 600000;

struct envelope {
    uint8_t version;
    uint8_t type;
    uint32_t seq;
};

inline std::array<uint8_t, ENV_LEN> env_encode(uint8_t type, uint32_t seq) {
    std::array<uint8_t, ENV_LEN> b{ENV_VERSION, type, 0, 0, static_cast<uint8_t>(seq >> 24),
                                   static_cast<uint8_t>(seq >> 16), static_cast<uint8_t>(seq >> 8),
                                   static_cast<uint8_t>(seq)};
    return b;
}

// False when the frame is not an envelope of this version.
inline bool env_decode(const void *data, size_t len, envelope &e) {
    if (len != ENV_LEN) return false;
    uint8_t b[ENV_LEN];
    std::memcpy(b, data, ENV_LEN);
    e.version = b[0];
    e.type = b[1];
    e.seq = static_cast<uint32_t>(b[4]) << 24 | static_cast<uint32_t>(b[5]) << 16 |
            static_cast<uint32_t>(b[6]) << 8 | b[7];
    return e.version == ENV_VERSION;
}

// One line on standard error, prefixed "rvchassis: ". Never given a secret.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Socket options every chassis socket gets: no linger at close, bounded messages, and the CURVE
// role of its side. False with err set.
bool set_common_options(void *sock, const config &cfg, std::string &err);
bool set_curve_client(void *sock, const key_pair &own, const std::string &server_key,
                      std::string &err);
bool set_curve_server(void *sock, const key_pair &own, std::string &err);

// Receives one multipart message of at most max_frames frames (the rest are read and dropped);
// returns the number of frames kept, or -1 when nothing could be read (non-blocking).
struct frames {
    static constexpr int MAX = 8;
    std::string part[MAX];
    int count = 0;
    bool truncated = false; // more frames came than MAX
    std::string user_id;    // the peer as the ZAP handler admitted it (its Z85 key); empty in plain tcp
};
int recv_frames(void *sock, frames &out);

// ---- what arrives, decoded (messages.cpp) ----

// The module's answer to one message from a supervisor (f: its identity, envelope and body, as
// the ROUTER gives it): the envelope type and sequence number to send back, the body in reply.
// A request's reply comes from fn, a listing's pages too (paged within max_message); a
// malformed message is answered ENV_ERROR. False when nothing can be sent back (no identity).
bool module_answer(const frames &f, handler_fn fn, void *user, size_t max_message, uint8_t &type,
                   uint32_t &seq, std::vector<uint8_t> &reply);

// One message that arrived on a module's request socket while the exchange with sequence number
// seq waits, whose answer is of type reply_type (ENV_REPLY, or ENV_LISTING_REPLY for a listing):
// false when it is not that exchange's answer (dropped); else true with the exchange's result in
// rc (0 with the module's answer in reply, or a failure code).
bool take_module_reply(const frames &f, uint8_t reply_type, uint32_t seq, std::vector<uint8_t> &reply,
                       int &rc);

// True when f is the module's answer to the ping with sequence number seq.
bool is_pong(const frames &f, uint32_t seq);

} // namespace rvc

namespace rvc {

// The ZAP handler of a server's context: admits CURVE peers whose public key is one of the
// admitted keys (Z85), refuses every other peer and mechanism. Null on error + err.
struct zap_handler;
zap_handler *zap_start(void *ctx, const std::vector<std::string> &admitted, std::string &err);
void zap_stop(zap_handler *z);
void zap_set_refusals(zap_handler *z, refusal_fn fn, void *user);

} // namespace rvc
