// The request/response calls of the library, and the shell's probe and role questions.
#include "transport/transport.h"

#include <runview/platform.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Hands the body over as one malloc'd block of exactly its length (none for an empty body).
int deliver(int rc, const std::vector<uint8_t> &body, void **reply, uint32_t *len) {
    // Cleared before anything can fail, so a caller that frees its reply pointer never meets a
    // stale one.
    if (reply != nullptr) *reply = nullptr;
    // An empty body with rc 0 is still a success: the caller gets 0, a null reply and length 0,
    // and has nothing to free.
    if (rc != 0 || body.empty()) {
        if (len != nullptr) *len = 0;
        return rc;
    }
    void *block = std::malloc(body.size());
    if (block == nullptr) {
        if (len != nullptr) *len = 0;
        return RVE_NO_MEMORY;
    }
    std::memcpy(block, body.data(), body.size());
    if (reply != nullptr) {
        *reply = block;
    } else {
        std::free(block); // nowhere to put it
    }
    // The length is reported even when the caller gave no reply pointer and the block is already
    // gone.
    if (len != nullptr) *len = static_cast<uint32_t>(body.size());
    return 0;
}

int request(uint32_t opcode, uint32_t req_kind, const void *req, void **reply, uint32_t *len,
            uint32_t node, uint32_t q_handle, uint32_t caller) {
    uint32_t req_len = len != nullptr ? *len : 0;
    std::vector<uint8_t> body;
    int rc = rvp::detail::exchange_on_queue(q_handle, opcode, req_kind, caller, node, req, req_len,
                                            body);
    rc = deliver(rc, body, reply, len);
    if (rc != 0) {
        // A caller that prints errno after a failed exchange names its real cause.
        int errnum = rvp::detail::errno_of_failure(rc);
        if (node != NODE_LOCAL) rvp::detail::note_module_failure((node >> 8) & 0xFFu, rc, errnum);
        errno = errnum;
    }
    return rc;
}

// Kept in this process alone: setting it sends nothing to the agent.
std::atomic<uint32_t> current_vdc{1};

} // namespace

namespace rvp {

agent_probe transport_probe_agent(int timeout_ms) {
    agent_probe out;
    detail::settings s = detail::current_settings();
    int wait_ms = timeout_ms > 0 ? timeout_ms : 1;
    std::vector<uint8_t> request, reply, body;
    rvw::encode_request(request, rvw::OP_PING, REQ_GET, 0, NODE_LOCAL, nullptr, 0);
    // An agent that refuses the connection for want of room has answered: room is waited for
    // within the probe's own time, as an exchange waits within its deadline.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    int pause_ms = 2;
    detail::connection c;
    for (;;) {
        c = detail::connect_agent(s.socket_path, wait_ms);
        if (c.fd < 0) {
            detail::set_last_errno(c.cause);
            out.rc = c.code;
            out.none = c.none;
            out.why = c.why;
            return out;
        }
        out.rc = detail::socket_round_trip(c.fd, request, wait_ms, reply);
        close(c.fd);
        if (out.rc != 0 || !detail::refused_for_room(reply) || !detail::wait_for_room(pause_ms, give_up)) break;
    }
    out.pid = c.pid;
    out.uid = c.uid;
    if (out.rc == 0) out.rc = detail::unpack_reply(reply, body);
    if (out.rc != 0) {
        std::string agent = "the agent at " + s.socket_path + " (pid " + std::to_string(c.pid) + ")";
        switch (out.rc) {
        case RVE_TIMEOUT: out.why = agent + " does not answer within " + std::to_string(wait_ms) + " ms"; break;
        case RVE_PEER_CLOSED: out.why = agent + " closed the connection without answering"; break;
        case RVE_BUSY: out.why = agent + " refused the connection: it has too many"; break;
        default: out.why = agent + " does not answer: " + syserr2str(out.rc); break;
        }
    }
    return out;
}

int transport_probe(int timeout_ms) { return transport_probe_agent(timeout_ms).rc; }

std::string transport_last_refusal() { return detail::last_refusal_text(); }

// The answer is three big-endian words, 12 bytes at least. role is written only on success, and a
// null role just checks that the agent answers properly.
int transport_get_role(agent_role *role) {
    std::vector<uint8_t> body;
    int rc = detail::platform_call(rvw::OP_ROLE, nullptr, 0, body);
    if (rc != 0) return rc;
    if (body.size() < 12) return RVE_BAD_MESSAGE;
    if (role != nullptr) {
        role->on_sup = rvw::get_be32(body.data());
        role->sup_state = rvw::get_be32(body.data() + 4);
        role->slot = rvw::get_be32(body.data() + 8);
    }
    return 0;
}

// RV_NO_QUEUE ends the sharing. If the shared handle is unbound later, platform_call no longer
// finds it and goes back to the platform's own queue.
void transport_share_queue(uint32_t q) { detail::share_queue(q); }

void set_current_vdc(uint32_t vdc) { current_vdc.store(vdc); }

} // namespace rvp

extern "C" {

// The unnamed arguments are ignored. NODE_LOCAL is what lets exchange_on_queue serve process
// listings from batches; the remote call below gets that only when its node is the local one.
int cmi_req_resp(uint32_t opcode, uint32_t req_kind, const void *req, void **reply, uint32_t *len,
                 void *, void *, uint32_t, uint32_t q_handle, uint32_t caller) {
    return request(opcode, req_kind, req, reply, len, NODE_LOCAL, q_handle, caller);
}

int cmi_remote_req_resp(uint32_t opcode, uint32_t req_kind, const void *req, void **reply,
                        uint32_t *len, void *, void *, uint32_t, uint32_t node, uint32_t q_handle,
                        uint32_t caller) {
    return request(opcode, req_kind, req, reply, len, node, q_handle, caller);
}

uint32_t sysmgrcmn_vdc_id_get(void) { return current_vdc.load(); }

} // extern "C"
