// Decoding what arrives on the chassis's sockets: a supervisor's message at the module, a
// module's reply and pong at the supervisor. Nothing here touches a socket, so any message can
// be tried on it.
#include "chassis_internal.h"
#include "listing_wire.h"

#include <new>
#include <runview/rv_errors.h>

namespace rvc {
namespace {

void error_body(std::vector<uint8_t> &body, uint32_t code) {
    body.assign(4, 0);
    put_be32(body.data(), code);
}

} // namespace

bool module_answer(const frames &f, handler_fn fn, void *user, size_t max_message, uint8_t &type,
                   uint32_t &seq, std::vector<uint8_t> &reply) {
    reply.clear();
    envelope e{};
    if (f.count != 3 || f.truncated || !env_decode(f.part[1].data(), f.part[1].size(), e)) {
        log_line("malformed message from a supervisor dropped (%d frames)", f.count);
        if (f.count < 1) return false;
        type = ENV_ERROR;
        seq = 0;
        error_body(reply, RVE_BAD_MESSAGE);
        return true;
    }
    seq = e.seq;
    if (e.type == ENV_PING) {
        type = ENV_PONG;
        return true;
    }
    type = ENV_ERROR;
    if (e.type != ENV_REQUEST && e.type != ENV_LISTING) {
        log_line("message of unknown type %u from a supervisor dropped", e.type);
        error_body(reply, RVE_BAD_MESSAGE);
        return true;
    }
    const auto *body = reinterpret_cast<const uint8_t *>(f.part[2].data());
    try {
        if (e.type == ENV_LISTING) page_listing_locally(fn, user, body, f.part[2].size(), max_message, reply);
        else fn(user, body, f.part[2].size(), reply);
    } catch (const std::bad_alloc &) {
        error_body(reply, RVE_NO_MEMORY);
        return true;
    } catch (...) {
        log_line("the request handler failed");
        error_body(reply, RVE_UNAVAILABLE);
        return true;
    }
    type = e.type == ENV_LISTING ? ENV_LISTING_REPLY : ENV_REPLY;
    return true;
}

bool take_module_reply(const frames &f, uint8_t reply_type, uint32_t seq, std::vector<uint8_t> &reply,
                       int &rc) {
    envelope e{};
    if (f.count != 2 || f.truncated || !env_decode(f.part[0].data(), f.part[0].size(), e))
        return false; // not ours to read: dropped
    if (e.seq != seq) return false; // a late answer to an exchange that gave up
    if (e.type == reply_type) {
        reply.assign(f.part[1].begin(), f.part[1].end());
        rc = 0;
    } else if (e.type == ENV_ERROR && f.part[1].size() == 4) {
        int code = static_cast<int>(get_be32(reinterpret_cast<const uint8_t *>(f.part[1].data())));
        rc = code != 0 ? code : RVE_BAD_MESSAGE;
    } else {
        rc = RVE_BAD_MESSAGE;
    }
    return true;
}

bool is_pong(const frames &f, uint32_t seq) {
    envelope e{};
    return f.count == 2 && env_decode(f.part[0].data(), f.part[0].size(), e) && e.type == ENV_PONG &&
           e.seq == seq;
}

} // namespace rvc
