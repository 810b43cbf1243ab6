// Fuzz target: a supervisor's decoding of what its modules send back. A remote exchange runs
// the whole way a command's does: the platform's cmi_remote_req_resp, the agent's dispatcher,
// its route to the module, and there the messages that arrive on the module's socket come from
// the input (stale ones, late ones, replies, errors, pongs, malformed ones) and are read as the
// router reads them (take_module_reply), until one answers the exchange or they run out (the
// module timed out). Then the agent checks the reply, and the platform unpacks it: what reaches
// the library is a block of exactly its length, or a failure and no block.
#include "fuzz_agent.h"
#include "fuzz_frames.h"

#include <runview/host_transport.h>
#include <runview/platform.h>
#include <runview/rv_errors.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// The sequence number of the exchange the router waits on.
constexpr uint32_t SEQ = 0x01020304;
constexpr int MAX_MESSAGES = 64;

fz::byte_stream g_module; // what the module's socket delivers during this run

int module_route(void *, uint32_t, const uint8_t *, size_t, std::vector<uint8_t> &reply) {
    for (int i = 0; i < MAX_MESSAGES && !g_module.empty(); ++i) {
        rvc::frames f = fz::read_frames(g_module);
        (void)rvc::is_pong(f, SEQ); // the pinger reads the same socket kind
        int rc = 0;
        if (rvc::take_module_reply(f, rvc::ENV_REPLY, SEQ, reply, rc)) return rc;
    }
    reply.clear();
    return RVE_MODULE_TIMEOUT;
}

int to_agent(const uint8_t *request, size_t len, std::vector<uint8_t> &reply, void *user) {
    static const rva::peer shell{1000, 1000, 1};
    rva::agent_handle(static_cast<rva::agent *>(user), request, len, shell, reply);
    return 0;
}

uint32_t the_queue() {
    static uint32_t q = [] {
        rva::agent *a = fz::make_agent();
        rva::agent_set_router(a, module_route, nullptr);
        rvp::transport_set_embedded(to_agent, a);
        uint32_t h = mts_bind(2, 0xFFFFFFFFu, 0, "fuzz");
        if (h == RV_NO_QUEUE) fz::fail("cannot bind a queue");
        return h;
    }();
    return q;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint32_t q = the_queue();
    fz::byte_stream s(data, size);
    // The request: a process page, the statistics, or a platform opcode, for a module's node.
    uint8_t pick = s.u8();
    uint32_t node = (static_cast<uint32_t>(s.u8() % 254 + 2) << 8) | ((pick & 0x80) != 0 ? 2 : 1);
    uint32_t opcode = OPCODE_PROC_INFO, kind = REQ_GETNEXT;
    sysmgr_info_req req{};
    put_be32(&req.info_type, INFO_CPU);
    put_be32(&req.vdc_id, 1);
    const void *body = &req;
    uint32_t len = sizeof req;
    switch (pick & 3) {
    case 1:
        opcode = OPCODE_SYS_STATS, kind = REQ_GET, body = nullptr, len = 0;
        break;
    case 2:
        opcode = 0x52560001, kind = REQ_GET, body = nullptr, len = 0; // a ping of the platform's
        break;
    case 3:
        put_be32(&req.info_type, INFO_NOT_RUNNING);
        kind = REQ_GET;
        break;
    default:
        break;
    }
    g_module = s;
    cmd_paraminfo ctx{};
    void *reply = reinterpret_cast<void *>(1);
    int rc = cmi_remote_req_resp(opcode, kind, body, &reply, &len, ctx.cmi_ctx_a, ctx.cmi_ctx_b, 91,
                                 node, q, 10);
    if (rc != 0 && (reply != nullptr || len != 0)) fz::fail("a failed exchange handed over a reply");
    if (rc == 0 && (reply == nullptr) != (len == 0)) fz::fail("a reply block that is not its length");
    if (reply != nullptr && len != 0) {
        // Every byte of the block is the library's to read.
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; i < len; ++i) sum = sum + static_cast<uint8_t *>(reply)[i];
    }
    std::free(reply);
    g_module = fz::byte_stream();
    return 0;
}
