// One request message in, one reply message out: the header checked against what arrived,
// remote nodes handed to the router, every opcode to its service.
#include "serve.h"
#include "services/services.h"

#include <runview/platform.h>
#include <runview/records.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <new>
#include <unistd.h>

namespace rva {
namespace {

// NODE_LOCAL, or any node address of this agent's own slot.
bool own_node(const agent &a, uint32_t node) {
    return node == NODE_LOCAL || node_address_slot(node) == a.cfg.slot;
}

} // namespace

uint32_t route_request(agent &a, const caller_info &from, uint32_t node, const uint8_t *request,
                       size_t len, std::vector<uint8_t> &reply) {
    route_fn fn;
    void *user;
    {
        std::lock_guard<std::mutex> lock(a.hooks.m);
        fn = a.hooks.route;
        user = a.hooks.route_user;
    }
    if (fn == nullptr) return RVE_NO_SUCH_NODE;
    steady::time_point began = steady::now();
    int rc = fn(user, node, request, len, reply);
    if (rc != RVE_NO_SUCH_NODE && rc != RVE_SLOT_EMPTY) // those never reached a module
        count_exchange(a.ctr, node_address_slot(node), rc, steady::now() - began);
    if (rc != 0) return static_cast<uint32_t>(rc);
    // What a module sent is checked like anything else that arrives.
    rvw::rep_header h;
    const uint8_t *body = nullptr;
    if (rvw::decode_reply(reply.data(), reply.size(), &h, &body) != rvw::DECODE_OK) {
        peer_log(a, from, "refused: malformed reply from node 0x%x (%zu bytes)", node, reply.size());
        return RVE_BAD_MESSAGE;
    }
    return 0;
}

namespace {

// Leaves one reply message on each path: a refusal for a malformed header, the module's own
// message for another node, or an encoded status and body from a local service.
void answer(agent &a, const uint8_t *request, size_t len, const caller_info &from,
            std::vector<uint8_t> &reply) {
    rvw::req_header h;
    const uint8_t *body = nullptr;
    rvw::decode_result d = rvw::decode_request(request, len, &h, &body);
    if (d != rvw::DECODE_OK) {
        // Indexed by the decode result, so the order of the texts must follow that enum.
        static const char *const why[] = {"", "too short", "unknown version", "length mismatch", "too large"};
        peer_log(a, from, "refused: malformed request from pid %d uid %u (%zu bytes, %s)",
                 static_cast<int>(from.who.pid), static_cast<unsigned>(from.who.uid), len, why[d]);
        rvw::encode_reply(reply, d == rvw::DECODE_TOO_LARGE ? RVE_TOO_LARGE : RVE_BAD_MESSAGE, nullptr, 0);
        return;
    }
    if (!own_node(a, h.node)) {
        // The message goes on whole, header included, and the module's reply comes back without
        // being encoded again.
        uint32_t rc = route_request(a, from, h.node, request, len, reply);
        if (rc != 0) rvw::encode_reply(reply, rc, nullptr, 0);
        return;
    }
    std::vector<uint8_t> out;
    uint32_t status;
    if (h.opcode == OPCODE_PROC_INFO) {
        status = handle_sysmgr(a, h.req_kind, body, h.body_len, from, out);
    } else if (h.opcode == OPCODE_SYS_STATS) {
        status = handle_stats(a, h.req_kind, out);
    } else if (!handle_platform(a, h.opcode, body, h.body_len, from, status, out)) {
        peer_log(a, from, "refused: unknown opcode %u from pid %d uid %u", h.opcode,
                 static_cast<int>(from.who.pid), static_cast<unsigned>(from.who.uid));
        status = RVE_UNKNOWN_OPCODE;
    }
    // Checked once here for all local services; requests for other nodes have returned above.
    if (status == RVE_BAD_REQUEST) {
        peer_log(a, from, "refused: bad request (opcode %u, kind %u, %u bytes) from pid %d uid %u",
                 h.opcode, h.req_kind, h.body_len, static_cast<int>(from.who.pid),
                 static_cast<unsigned>(from.who.uid));
    }
    if (out.size() > rvw::WIRE_MAX_REP_BODY) status = RVE_TOO_LARGE;
    rvw::encode_reply(reply, status, out.data(), static_cast<uint32_t>(out.size()));
}

} // namespace

void handle_message(agent &a, const uint8_t *request, size_t len, const caller_info &from,
                    std::vector<uint8_t> &reply) {
    steady::time_point began = steady::now();
    try {
        answer(a, request, len, from, reply);
    } catch (const std::bad_alloc &) {
        rvw::encode_reply(reply, RVE_NO_MEMORY, nullptr, 0);
    } catch (...) {
        peer_log(a, from, "request failed inside the agent");
        // Built by hand as a bare header, all zero but the status in its first four bytes, high
        // byte first.
        reply.assign(rvw::REP_HEADER_SIZE, 0);
        rvw::put_be32(reply.data(), RVE_UNAVAILABLE);
    }
    // Placed after the handlers so that malformed and failed requests are counted too, with the
    // reply they got.
    count_request(a.ctr, request, len, reply.data(), reply.size(), steady::now() - began);
}

void agent_handle(agent *a, const uint8_t *request, size_t len, const peer &from,
                  std::vector<uint8_t> &reply) {
    // Without an agent there are no counters or log to write to, so handle_message is bypassed.
    if (a == nullptr) {
        reply.assign(rvw::REP_HEADER_SIZE, 0);
        rvw::put_be32(reply.data(), RVE_UNAVAILABLE);
        return;
    }
    caller_info who{from, {}};
    // A caller in this very process (the shell) has the groups this process has.
    if (from.pid == getpid()) {
        gid_t groups[256];
        // With more than 256 groups getgroups returns -1, and the caller then goes on with an
        // empty group list.
        int n = getgroups(256, groups);
        if (n > 0) who.groups.assign(groups, groups + n);
    }
    handle_message(*a, request, len, who, reply);
}

} // namespace rva
