// Fuzz target: a module agent's decoding of what arrives on its ROUTER socket. The input is the
// frames a supervisor sends; they go from a DEALER to a ROUTER (in process) and are received as
// the module server receives them (recv_frames, the identity first), then module_answer decodes
// them and hands a request to the agent as the server does (answer_supervisor). The answer goes
// back the same way and must be one the supervisor reads back as sent (take_module_reply), a
// request's reply one well-formed reply message, a listing's answer its head and whole records
// within the message limit (the input's bytes after the frames); and a remote caller may clear
// nothing.
#include "fuzz_agent.h"
#include "fuzz_frames.h"

#include "listing_wire.h"
#include "rvchassis_attach.h"

#include <runview/wire.h>

#include <zmq.h>

#include <algorithm>
#include <cerrno>

namespace {

rva::agent &the_agent() {
    static rva::agent *a = fz::make_agent();
    return *a;
}

struct socket_pair {
    void *ctx = nullptr;
    void *module = nullptr;     // the module server's ROUTER
    void *supervisor = nullptr; // a supervisor's DEALER
};

socket_pair &sockets() {
    static socket_pair p = [] {
        socket_pair made;
        made.ctx = zmq_ctx_new();
        made.module = zmq_socket(made.ctx, ZMQ_ROUTER);
        made.supervisor = zmq_socket(made.ctx, ZMQ_DEALER);
        if (made.module == nullptr || made.supervisor == nullptr ||
            zmq_bind(made.module, "inproc://fuzz-module") != 0 ||
            zmq_connect(made.supervisor, "inproc://fuzz-module") != 0)
            fz::fail("cannot make the sockets");
        return made;
    }();
    return p;
}

// Waits for the next message on sock and receives it as the chassis does.
rvc::frames receive(void *sock) {
    zmq_pollitem_t item{sock, 0, ZMQ_POLLIN, 0};
    int ready;
    do {
        ready = zmq_poll(&item, 1, 5000);
    } while (ready < 0 && zmq_errno() == EINTR);
    if (ready <= 0) fz::fail("a message sent in process did not arrive");
    rvc::frames f;
    if (rvc::recv_frames(sock, f) <= 0) fz::fail("a message that arrived could not be read");
    return f;
}

void send_parts(void *sock, const std::vector<std::string> &parts) {
    for (size_t i = 0; i < parts.size(); ++i) {
        int rc;
        // libFuzzer's timer interrupts a waiting call now and then.
        do {
            rc = zmq_send(sock, parts[i].data(), parts[i].size(), i + 1 < parts.size() ? ZMQ_SNDMORE : 0);
        } while (rc < 0 && zmq_errno() == EINTR);
        if (rc < 0) {
            std::string why = std::string("cannot send in process: ") + zmq_strerror(zmq_errno());
            fz::fail(why.c_str());
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::byte_stream s(data, size);
    socket_pair &p = sockets();
    // A DEALER sends at least one frame.
    std::vector<std::string> parts = fz::read_parts(s);
    if (parts.empty()) parts.emplace_back();
    // The module's message limit: from the smallest a configuration allows up, 1 MiB without input.
    size_t max_message = s.empty() ? size_t{1} << 20 : 1024 + size_t{s.u16()} * 16;
    send_parts(p.supervisor, parts);
    rvc::frames f = receive(p.module);
    if (f.count != static_cast<int>(std::min<size_t>(parts.size() + 1, rvc::frames::MAX)) ||
        f.truncated != (parts.size() + 1 > rvc::frames::MAX))
        fz::fail("the frames received are not the frames sent");
    rva::agent &a = the_agent();
    fz::fill_exit_log(a);
    uint8_t type = 0;
    uint32_t seq = 0;
    std::vector<uint8_t> reply;
    if (!rvc::module_answer(f, rvc::answer_supervisor, &a, max_message, type, seq, reply))
        fz::fail("a message with an identity got no answer");
    if (fz::exit_log_size(a) != 6) fz::fail("a supervisor's request changed the exit log");
    if (type == rvc::ENV_ERROR && reply.size() != 4) fz::fail("an error answer without its code");
    if (type == rvc::ENV_PONG && !reply.empty()) fz::fail("a pong with a body");
    if (type == rvc::ENV_REPLY) {
        rvw::rep_header h;
        const uint8_t *body = nullptr;
        if (rvw::decode_reply(reply.data(), reply.size(), &h, &body) != rvw::DECODE_OK)
            fz::fail("a malformed reply message");
    } else if (type == rvc::ENV_LISTING_REPLY) {
        if (reply.size() < rvc::LISTING_REPLY_HEAD) fz::fail("a listing answer without its head");
        uint32_t status = rvw::get_be32(reply.data() + offsetof(rvc::listing_reply_head, status));
        uint32_t count = rvw::get_be32(reply.data() + offsetof(rvc::listing_reply_head, count));
        if (reply.size() != rvc::LISTING_REPLY_HEAD + size_t{count} * PROC_INFO_REC_SIZE)
            fz::fail("a listing answer whose records are not its count");
        if (status != 0 && count != 0) fz::fail("a failed listing answer with records");
        if (count > rvc::listing_records_fitting(max_message)) fz::fail("a listing answer past the message limit");
    } else if (type != rvc::ENV_ERROR && type != rvc::ENV_PONG) {
        fz::fail("an answer of an unknown type");
    }
    // The answer goes back as the server sends it, and the supervisor reads it as the exchange
    // with that sequence number.
    auto env = rvc::env_encode(type, seq);
    send_parts(p.module, {f.part[0], std::string(reinterpret_cast<const char *>(env.data()), env.size()),
                          std::string(reply.begin(), reply.end())});
    rvc::frames back = receive(p.supervisor);
    std::vector<uint8_t> got;
    int rc = -1;
    if (type != rvc::ENV_PONG) {
        uint8_t expected = type == rvc::ENV_LISTING_REPLY ? rvc::ENV_LISTING_REPLY : rvc::ENV_REPLY;
        if (!rvc::take_module_reply(back, expected, seq, got, rc)) fz::fail("the supervisor drops the module's answer");
        if ((type == expected) != (rc == 0) || (rc == 0 && got != reply))
            fz::fail("the supervisor reads another answer than the module sent");
    } else if (!rvc::is_pong(back, seq)) {
        fz::fail("the supervisor does not take the pong");
    }
    return 0;
}
