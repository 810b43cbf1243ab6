// Fuzz target: a module agent's decoding of what arrives on its ROUTER socket. The input is the
// frames a supervisor sent (after the identity the ROUTER adds); module_answer decodes them and
// hands a request to the agent as the module server does (answer_supervisor). The answer must
// be one the supervisor can read back, a request's reply one well-formed reply message, and a
// remote caller may clear nothing.
#include "fuzz_agent.h"
#include "fuzz_frames.h"

#include "rvchassis_attach.h"

#include <runview/wire.h>

namespace {

rva::agent &the_agent() {
    static rva::agent *a = fz::make_agent();
    return *a;
}

// The identity libzmq gives a peer that sets none: a zero byte and a 32-bit number.
const std::string IDENTITY("\0\x80\x00\x00\x2a", 5);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::byte_stream s(data, size);
    rvc::frames f = fz::read_frames(s, &IDENTITY);
    rva::agent &a = the_agent();
    fz::fill_exit_log(a);
    uint8_t type = 0;
    uint32_t seq = 0;
    std::vector<uint8_t> reply;
    if (!rvc::module_answer(f, rvc::answer_supervisor, &a, type, seq, reply))
        fz::fail("a message with an identity got no answer");
    if (fz::exit_log_size(a) != 6) fz::fail("a supervisor's request changed the exit log");
    if (type == rvc::ENV_ERROR && reply.size() != 4) fz::fail("an error answer without its code");
    if (type == rvc::ENV_PONG && !reply.empty()) fz::fail("a pong with a body");
    if (type == rvc::ENV_REPLY) {
        rvw::rep_header h;
        const uint8_t *body = nullptr;
        if (rvw::decode_reply(reply.data(), reply.size(), &h, &body) != rvw::DECODE_OK)
            fz::fail("a malformed reply message");
    } else if (type != rvc::ENV_ERROR && type != rvc::ENV_PONG) {
        fz::fail("an answer of an unknown type");
    }
    // The supervisor reads the answer back as the exchange with that sequence number.
    auto env = rvc::env_encode(type, seq);
    rvc::frames back;
    back.part[0].assign(reinterpret_cast<const char *>(env.data()), env.size());
    back.part[1].assign(reply.begin(), reply.end());
    back.count = 2;
    std::vector<uint8_t> got;
    int rc = -1;
    if (type != rvc::ENV_PONG) {
        if (!rvc::take_module_reply(back, seq, got, rc)) fz::fail("the supervisor drops the module's answer");
        if ((type == rvc::ENV_REPLY) != (rc == 0) || (rc == 0 && got != reply))
            fz::fail("the supervisor reads another answer than the module sent");
    } else if (!rvc::is_pong(back, seq)) {
        fz::fail("the supervisor does not take the pong");
    }
    return 0;
}
