// Fuzz target: the agent's request decoding and dispatch. The input's first byte says who asks
// and how a module answers a routed request; the rest is one request message, handed to
// handle_message, where the socket server, the shell's embedded agent and the chassis's module
// side all enter. Every answer must be one well-formed reply message.
#include "byte_stream.h"
#include "fuzz_agent.h"

#include "serve/serve.h"
#include "services/services.h"

#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <cstring>

namespace {

// How the stand-in router answers a request for another node.
struct route_script {
    uint8_t mode = 0;
    int calls = 0;
};
route_script g_route;

int scripted_route(void *, uint32_t node, const uint8_t *request, size_t len,
                   std::vector<uint8_t> &reply) {
    ++g_route.calls;
    if (node == NODE_LOCAL) fz::fail("the agent routed a request for itself");
    const uint8_t *body = request + rvw::REQ_HEADER_SIZE;
    size_t body_len = len - rvw::REQ_HEADER_SIZE;
    switch (g_route.mode & 3) {
    case 0: // a module that answers well: the request's body as its reply's body
        rvw::encode_reply(reply, 0, body, static_cast<uint32_t>(body_len));
        return 0;
    case 1: // a module whose reply is whatever the body holds, well-formed or not
        reply.assign(body, body + body_len);
        return 0;
    case 2:
        reply.clear();
        return RVE_MODULE_TIMEOUT;
    default: // a failure code that is not the platform's
        reply.assign(body, body + body_len);
        return static_cast<int>(g_route.mode >> 2) + 1;
    }
}

rva::agent &the_agent() {
    static rva::agent *a = [] {
        rva::agent *made = fz::make_agent();
        rva::agent_set_router(made, scripted_route, nullptr);
        return made;
    }();
    return *a;
}

rva::caller_info caller(uint8_t who) {
    rva::caller_info c{{1000, 1000, 4321}, {}};
    switch (who & 3) {
    case 0: c.who.uid = 0; c.who.gid = 0; break;
    case 1: break;
    case 2: c.who.gid = fz::ADMIN_GID; break;
    default: c.groups = {27, fz::ADMIN_GID}; break;
    }
    return c;
}

void check_reply(const std::vector<uint8_t> &reply) {
    rvw::rep_header h;
    const uint8_t *body = nullptr;
    if (reply.size() > rvw::WIRE_MAX_MESSAGE) fz::fail("a reply over the message limit");
    if (rvw::decode_reply(reply.data(), reply.size(), &h, &body) != rvw::DECODE_OK)
        fz::fail("a malformed reply");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    rva::agent &a = the_agent();
    fz::fill_exit_log(a);
    uint8_t control = data[0];
    g_route = route_script{static_cast<uint8_t>(control >> 2), 0};
    // The message in a block of its own size, so that a read past it is caught.
    std::vector<uint8_t> message(data + 1, data + size);
    std::vector<uint8_t> reply;
    rva::caller_info who = caller(control);
    rva::handle_message(a, message.data(), message.size(), who, reply);
    check_reply(reply);
    // Only root and the admin group may clear the exit log.
    if (!rva::may_clear(a, who) && fz::exit_log_size(a) != 6)
        fz::fail("a caller who may not clear changed the exit log");
    return 0;
}
