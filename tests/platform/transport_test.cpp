// The transport client against a scripted agent on a temporary socket: what it sends, how it
// treats malformed, oversized, late and empty replies, and the wire messages themselves.
#include <runview/host_transport.h>
#include <runview/platform.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include "rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// One scripted answer: wait, then send these bytes (none: no reply), then maybe hang up.
struct action {
    // Slept in the agent's only thread, so other connections wait as well.
    int delay_ms;
    std::vector<uint8_t> bytes;
    bool hang_up = false;
};

// Builds a well-formed reply; tests that need a bad one overwrite its header afterwards. With an
// empty body the message is the header alone.
std::vector<uint8_t> reply_msg(uint32_t status, std::vector<uint8_t> body) {
    std::vector<uint8_t> m;
    rvw::encode_reply(m, status, body.data(), static_cast<uint32_t>(body.size()));
    return m;
}

// A fake agent: answers each request with the next scripted action.
class FakeAgent {
  public:
    // greeting: sent on every connection as soon as it is accepted, which is then closed (an
    // agent that refuses connections).
    explicit FakeAgent(std::deque<action> script, mode_t dir_mode = 0700, std::vector<uint8_t> greeting = {})
        : script_(std::move(script)), greeting_(std::move(greeting)) {
        char tmpl[] = "/tmp/rv-transport-XXXXXX";
        dir_ = mkdtemp(tmpl);
        // Sets the mode the test asked for, so that the folder can be one the client must refuse,
        // such as 0777.
        chmod(dir_.c_str(), dir_mode);
        path_ = dir_ + "/agent.sock";
        lfd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        bind(lfd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        // Listening starts before the thread does, so a client that connects at once waits in the
        // backlog and is not turned away.
        listen(lfd_, 8);
        th_ = std::thread([this] { run(); });
        // Both settings belong to the whole process: the embedded exchange is switched off and the
        // client sent to this socket. Only one fake agent can therefore be in use at a time.
        rvp::transport_set_embedded(nullptr, nullptr);
        rvp::transport_set_socket_path(path_);
    }
    // The thread polls the listening socket, so it is joined before that socket is closed. It sees
    // the flag within one poll of 50 ms, or after the delay it is sleeping through.
    ~FakeAgent() {
        stop_ = true;
        th_.join();
        close(lfd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // Returns a copy made under the lock, because the agent's thread may still be adding requests.
    std::vector<std::vector<uint8_t>> requests() {
        std::lock_guard<std::mutex> lock(m_);
        return requests_;
    }
    int accepted() const { return accepted_.load(); }
    const std::string &path() const { return path_; }

  private:
    void run() {
        std::vector<int> conns;
        // One byte more than the largest message, so that an oversized request shows as such and
        // is not cut to the allowed size.
        std::vector<uint8_t> buf(rvw::WIRE_MAX_MESSAGE + 1);
        while (!stop_) {
            // Built anew on each pass: entry 0 is the listening socket, the rest are the
            // connections. The loop below walks this list and not conns, so a connection can be
            // dropped from conns in the middle of it, and one just accepted is first polled on the
            // next pass.
            std::vector<pollfd> fds{{lfd_, POLLIN, 0}};
            for (int c : conns) fds.push_back({c, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (!greeting_.empty()) {
                    // Sent and closed without reading a request. The client finds the greeting
                    // waiting when it looks for its reply.
                    send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
                    close(c);
                } else {
                    conns.push_back(c);
                }
                // Raised after the greeting is sent and the connection closed, so a test that sees
                // the count knows both have happened.
                ++accepted_;
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                // The socket keeps message boundaries, so one recv brings exactly one request.
                ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), 0);
                if (n <= 0) continue;
                action a;
                {
                    std::lock_guard<std::mutex> lock(m_);
                    // Recorded before the script is looked at, so a request beyond its end goes
                    // unanswered but is still counted.
                    requests_.emplace_back(buf.begin(), buf.begin() + n);
                    if (script_.empty()) continue;
                    a = script_.front();
                    script_.pop_front();
                }
                // Outside the lock, so that requests() does not wait for the delay.
                std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
                // A client past its deadline may have dropped the connection by now; without
                // MSG_NOSIGNAL the send could end the whole test with SIGPIPE.
                if (!a.bytes.empty()) send(fds[i].fd, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
                if (a.hang_up) {
                    close(fds[i].fd);
                    conns.erase(std::find(conns.begin(), conns.end(), fds[i].fd));
                }
            }
        }
        for (int c : conns) close(c);
    }
    std::deque<action> script_;
    std::vector<uint8_t> greeting_;
    std::atomic<int> accepted_{0};
    std::string dir_, path_;
    int lfd_ = -1;
    // Started in the constructor's body, when the members declared after it are built too; the
    // thread uses the flag, the lock and the list below.
    std::thread th_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::vector<uint8_t>> requests_;
};

// What one exchange gave back. A reply that is not null belongs to the caller, who releases it
// with std::free.
struct result {
    int rc;
    void *reply;
    uint32_t len;
};

// An exit-log request: one record an exchange (a process listing's go in batches, below).
result ask(uint32_t q, uint32_t node = NODE_LOCAL) {
    // The first bytes are markers that let a test recognise the body at the agent's end.
    uint8_t req[80] = {1, 2, 3};
    req[11] = INFO_LOG;
    uint8_t ctx[64] = {};
    // The length goes in as the request's size, 80, and comes back as the reply's, 0 when there is
    // none.
    result r{0, nullptr, 80};
    r.rc = node == NODE_LOCAL ? cmi_req_resp(3621, REQ_GETNEXT, req, &r.reply, &r.len, ctx, ctx, 91, q, 10)
                              : cmi_remote_req_resp(3621, REQ_GETNEXT, req, &r.reply, &r.len, ctx, ctx,
                                                    91, node, q, 10);
    return r;
}

// The first request names a node and goes by the remote call, the second by the local one. Both
// must arrive as the same kind of message, differing in the node their header carries.
TEST(TransportTest, RequestCarriesTheCallAndTheReplyIsItsBody) {
    std::vector<uint8_t> record(188);
    // Each byte differs from its neighbours, so a body that arrives shifted would not compare
    // equal.
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i);
    FakeAgent fake({{0, reply_msg(0, record)}, {0, reply_msg(0, {})}});
    uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
    ASSERT_NE(q, RV_NO_QUEUE);
    result r = ask(q, 0x0302);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.len, 188u);
    ASSERT_NE(r.reply, nullptr);
    EXPECT_EQ(std::memcmp(r.reply, record.data(), 188), 0);
    std::free(r.reply);
    result empty = ask(q);
    EXPECT_EQ(empty.rc, 0);
    EXPECT_EQ(empty.reply, nullptr) << "no body, no reply";
    EXPECT_EQ(empty.len, 0u);
    mts_unbind(q, 0);

    std::vector<std::vector<uint8_t>> seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    rvw::req_header h{};
    const uint8_t *body = nullptr;
    ASSERT_EQ(rvw::decode_request(seen[0].data(), seen[0].size(), &h, &body), rvw::DECODE_OK);
    EXPECT_EQ(h.opcode, 3621u);
    EXPECT_EQ(h.req_kind, REQ_GETNEXT);
    EXPECT_EQ(h.caller, 10u);
    EXPECT_EQ(h.node, 0x0302u);
    EXPECT_EQ(h.body_len, 80u);
    EXPECT_EQ(body[0], 1);
    ASSERT_EQ(rvw::decode_request(seen[1].data(), seen[1].size(), &h, &body), rvw::DECODE_OK);
    EXPECT_EQ(h.node, NODE_LOCAL);
}

TEST(TransportTest, MalformedRepliesAreFailedExchanges) {
    // A reply starts with its status at offset 0 and its body length at offset 4. This one carries
    // 20 bytes and announces 100.
    std::vector<uint8_t> lying = reply_msg(0, std::vector<uint8_t>(20));
    rvw::put_be32(lying.data() + 4, 100); // claims more than came
    std::vector<uint8_t> error_with_body = reply_msg(0, std::vector<uint8_t>(8));
    // An error status together with a body is malformed, while the same kind of status alone, as
    // in the last scripted reply, is passed on as the result.
    rvw::put_be32(error_with_body.data(), RVE_UNAVAILABLE);
    std::vector<uint8_t> oversized(70000, 0);
    // The announced length, 69992, agrees with the message, so only its size can be the reason for
    // the refusal.
    rvw::put_be32(oversized.data() + 4, 70000 - 8);
    FakeAgent fake({{0, {0, 0, 0}}, {0, lying}, {0, error_with_body}, {0, oversized},
                    {0, reply_msg(RVE_NOT_FOUND, {})}});
    uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
    ASSERT_NE(q, RV_NO_QUEUE);
    // In the order of the script, starting with a message of 3 bytes, too short for a header. All
    // five go through one queue, so a bad reply must not spoil it for the next request.
    for (int expected : {RVE_BAD_MESSAGE, RVE_BAD_MESSAGE, RVE_BAD_MESSAGE, RVE_TOO_LARGE, RVE_NOT_FOUND}) {
        result r = ask(q);
        EXPECT_EQ(r.rc, expected);
        EXPECT_EQ(r.reply, nullptr);
        EXPECT_EQ(r.len, 0u);
    }
    mts_unbind(q, 0);
}

// A module's listing that ends on any failure, its first page too, is output that is not whole:
// counted as a failed exchange naming the module, since the library ends the listing quietly.
// A module's other requests are their handler's to report.
TEST(TransportTest, AModulesListingEndedByAFailureIsCountedWithTheModule) {
    struct page_case {
        const char *what;
        uint32_t node;
        bool listing;
        std::vector<uint8_t> reply;
        int rc;
        uint32_t counted;
    } cases[] = {
        {"first page, the module did not answer", 0x0202, true, reply_msg(RVE_MODULE_TIMEOUT, {}), RVE_MODULE_TIMEOUT, 1},
        {"its agent failed the page", 0x0302, true, reply_msg(RVE_UNAVAILABLE, {}), RVE_UNAVAILABLE, 1},
        {"a record too short to be one", 0x0202, true, reply_msg(0, std::vector<uint8_t>(20)), RVE_BAD_MESSAGE, 1},
        {"a row", 0x0202, true, reply_msg(0, std::vector<uint8_t>(PROC_INFO_REC_SIZE)), 0, 0},
        {"the end", 0x0202, true, reply_msg(0, {}), 0, 0},
        {"not a listing", 0x0202, false, reply_msg(RVE_MODULE_TIMEOUT, {}), RVE_MODULE_TIMEOUT, 0},
    };
    for (const page_case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeAgent fake({{0, c.reply}});
        uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
        ASSERT_NE(q, RV_NO_QUEUE);
        rvp::transport_faults_reset();
        result r{0, nullptr, 0};
        if (c.listing) {
            std::vector<uint8_t> req = rig::info_request(0, 0, INFO_CPU);
            uint8_t ctx[64] = {};
            r.len = static_cast<uint32_t>(req.size());
            r.rc = cmi_remote_req_resp(OPCODE_PROC_INFO, REQ_GETNEXT, req.data(), &r.reply, &r.len, ctx, ctx, 91,
                                       c.node, q, 5);
        } else {
            r = ask(q, c.node);
        }
        std::free(r.reply);
        EXPECT_EQ(r.rc, c.rc);
        rvp::exchange_faults f = rvp::transport_faults();
        EXPECT_EQ(f.failed, c.counted);
        if (c.counted != 0) {
            EXPECT_EQ(f.last_failure, c.rc);
            EXPECT_EQ(f.last_node, c.node);
        }
        mts_unbind(q, 0);
    }
}

// The client gives up after 200 ms while the agent sleeps for 600, so the stale reply is sent
// while the second request is already waiting. The two bodies differ in every byte, and the first
// byte of the answer tells which one came.
TEST(TransportTest, ALateReplyNeverAnswersTheNextRequest) {
    std::vector<uint8_t> stale(188, 0xAA), fresh(188, 0x55);
    FakeAgent fake({{600, reply_msg(0, stale)}, {0, reply_msg(0, fresh)}});
    rvp::transport_set_deadline_ms(200);
    uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
    result late = ask(q);
    EXPECT_EQ(late.rc, RVE_TIMEOUT);
    EXPECT_EQ(late.reply, nullptr);
    // The agent reads the second request only after its sleep, so that request needs far more than
    // the 200 ms.
    rvp::transport_set_deadline_ms(5000);
    result next = ask(q);
    ASSERT_EQ(next.rc, 0);
    ASSERT_NE(next.reply, nullptr);
    EXPECT_EQ(static_cast<uint8_t *>(next.reply)[0], 0x55);
    std::free(next.reply);
    mts_unbind(q, 0);
}

// A queue never bound and one already unbound fail alike, and a second unbind of the same queue
// fails too.
TEST(TransportTest, QueuesThatAreNotBoundFail) {
    FakeAgent fake({});
    EXPECT_EQ(ask(RV_NO_QUEUE).rc, RVE_BAD_QUEUE);
    uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
    ASSERT_NE(q, RV_NO_QUEUE);
    EXPECT_EQ(mts_unbind(q, 0), 0);
    EXPECT_EQ(ask(q).rc, RVE_BAD_QUEUE) << "unbound";
    EXPECT_NE(mts_unbind(q, 0), 0);
}

// Unbinding leaves the connection open for the next bind to take over, so three rounds of bind,
// ask and unbind need one accept.
TEST(TransportTest, ConnectionsOfUnboundQueuesServeTheNextBind) {
    std::vector<uint8_t> ok = reply_msg(0, std::vector<uint8_t>(188, 1));
    FakeAgent fake({{0, ok}, {0, ok}, {0, ok}});
    for (int i = 0; i < 3; ++i) {
        uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
        ASSERT_NE(q, RV_NO_QUEUE);
        result r = ask(q);
        EXPECT_EQ(r.rc, 0);
        std::free(r.reply);
        mts_unbind(q, 0);
    }
    EXPECT_EQ(fake.accepted(), 1) << "one connection for a queue bound per exchange";
}

// The agent closes idle connections: a queue whose connection it closed goes on on a new one,
// and a request lost as it closed (no reply, the connection gone) goes once more. On a connection
// made for the exchange itself nothing was idle, so the loss is the caller's to see.
TEST(TransportTest, AConnectionTheAgentClosedIsReplaced) {
    std::vector<uint8_t> ok = reply_msg(0, std::vector<uint8_t>(188, 2));
    // The first request is answered and its connection closed. The second is answered on a second
    // connection, where the third is then lost; sent again on a third connection, it gets the
    // fourth action. That makes four messages for three calls. The last action is for the slot
    // query below.
    FakeAgent fake({{0, ok, true}, {0, ok}, {0, {}, true}, {0, ok}, {0, {}, true}});
    uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
    ASSERT_NE(q, RV_NO_QUEUE);
    for (const char *what : {"answered, then closed", "on a new connection", "lost, sent again"}) {
        SCOPED_TRACE(what);
        result r = ask(q);
        EXPECT_EQ(r.rc, 0);
        std::free(r.reply);
    }
    EXPECT_EQ(fake.accepted(), 3);
    EXPECT_EQ(fake.requests().size(), 4u);
    mts_unbind(q, 0);
    rvp::transport_set_socket_path(fake.path()); // no connection kept from before
    // This call has no error code to return, so the lost exchange shows as 0 slots.
    EXPECT_EQ(pdb_get_max_slot(), 0u) << "lost on the platform's own queue, connected for it";
    EXPECT_EQ(fake.requests().size(), 5u) << "and not sent again";
}

TEST(TransportTest, ARefusedConnectionSaysTheAgentIsBusy) {
    FakeAgent fake({}, 0700, reply_msg(RVE_BUSY, {}));
    // A refused exchange waits for room until its deadline, then says why. The deadline leaves
    // a loaded host's fake agent time to accept the connection and refuse it at least once: an
    // exchange that never heard the refusal rightly says it timed out.
    rvp::transport_set_deadline_ms(1500);
    uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
    ASSERT_NE(q, RV_NO_QUEUE);
    // The agent has already closed it when the request goes: the send fails, the reply is there.
    ASSERT_TRUE(rig::wait_until([&] { return fake.accepted() == 1; }));
    EXPECT_EQ(ask(q).rc, RVE_BUSY);
    mts_unbind(q, 0);
    rvp::agent_probe p = rvp::transport_probe_agent(2000);
    EXPECT_EQ(p.rc, RVE_BUSY);
    EXPECT_NE(p.why.find("refused the connection"), std::string::npos) << p.why;
    EXPECT_GT(fake.accepted(), 2) << "tried again while it waited";
    rvp::transport_set_deadline_ms(0);
}

// Trusted is only a socket in a folder of root or this user that nobody else may write; the
// reason comes back with the refusal. (Ownership by another user is unit-tested in
// path_trust_test.cpp.)
TEST(TransportTest, AnAgentInAFolderOthersMayWriteIsNotTrusted) {
    // The scripted answer is never used: the folder is judged before the client connects.
    FakeAgent fake({{0, reply_msg(0, {})}}, 0777);
    EXPECT_EQ(mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI"), RV_NO_QUEUE);
    EXPECT_EQ(mts_errno_get(0), EACCES);
    std::string why = rvp::transport_last_refusal();
    EXPECT_NE(why.find("may be written by others (mode 0777)"), std::string::npos) << why;
    // The probe reaches the same verdict by itself. Its none flag stays false, since an agent is
    // there and is merely not accepted.
    rvp::agent_probe p = rvp::transport_probe_agent(2000);
    EXPECT_EQ(p.rc, RVE_UNTRUSTED);
    EXPECT_FALSE(p.none);
    EXPECT_EQ(fake.accepted(), 0) << "not even connected";
}

TEST(TransportTest, ProbeTellsNoAgentFromAStaleSocketAndNamesTheAgent) {
    std::string path;
    {
        // The end of this block removes the socket, but the client keeps its path, so the second
        // probe looks for an agent that has gone.
        FakeAgent fake({{0, reply_msg(0, {})}});
        path = fake.path();
        rvp::agent_probe p = rvp::transport_probe_agent(2000);
        EXPECT_EQ(p.rc, 0) << p.why;
        EXPECT_EQ(p.pid, getpid()) << "the fake agent runs in this process";
        EXPECT_EQ(p.uid, geteuid());
    }
    rvp::agent_probe gone = rvp::transport_probe_agent(2000);
    EXPECT_EQ(gone.rc, RVE_NO_AGENT);
    EXPECT_TRUE(gone.none);
    EXPECT_NE(gone.why.find("no agent at " + path), std::string::npos) << gone.why;
}

TEST(WireTest, RequestsAreCheckedAgainstWhatArrived) {
    std::vector<uint8_t> m;
    uint8_t body[5] = {9, 8, 7, 6, 5};
    rvw::encode_request(m, 3612, 1, 120, NODE_LOCAL, body, 5);
    rvw::req_header h;
    const uint8_t *b = nullptr;
    ASSERT_EQ(rvw::decode_request(m.data(), m.size(), &h, &b), rvw::DECODE_OK);
    EXPECT_EQ(h.caller, 120u);
    EXPECT_EQ(b[4], 5);
    // One byte less than the header announces is a length error, while 23 bytes are too few to
    // hold the header at all.
    EXPECT_EQ(rvw::decode_request(m.data(), m.size() - 1, &h, &b), rvw::DECODE_LENGTH);
    EXPECT_EQ(rvw::decode_request(m.data(), 23, &h, &b), rvw::DECODE_SHORT);
    // The buffer is far smaller than the size claimed here, so the size has to be refused before
    // anything past the message is read.
    EXPECT_EQ(rvw::decode_request(m.data(), rvw::WIRE_MAX_MESSAGE + 1, &h, &b), rvw::DECODE_TOO_LARGE);
    // The first word of a request is its version; a 2 there is refused although the rest is
    // unchanged.
    rvw::put_be32(m.data(), 2);
    EXPECT_EQ(rvw::decode_request(m.data(), m.size(), &h, &b), rvw::DECODE_VERSION);
    rvw::rep_header rh;
    std::vector<uint8_t> r = reply_msg(0, {1, 2});
    EXPECT_EQ(rvw::decode_reply(r.data(), r.size(), &rh, &b), rvw::DECODE_OK);
    EXPECT_EQ(rvw::decode_reply(r.data(), 7, &rh, &b), rvw::DECODE_SHORT);
}

// A message is exactly its header and the body its header announces: bytes after that body are
// refused, never ignored.
TEST(WireTest, TrailingBytesAreRefused) {
    std::vector<uint8_t> m;
    uint8_t body[5] = {9, 8, 7, 6, 5};
    rvw::encode_request(m, 3612, 1, 120, NODE_LOCAL, body, 5);
    // The header still announces 5 body bytes and 6 follow it.
    m.push_back(0);
    rvw::req_header h;
    const uint8_t *b = nullptr;
    EXPECT_EQ(rvw::decode_request(m.data(), m.size(), &h, &b), rvw::DECODE_LENGTH);
    std::vector<uint8_t> r = reply_msg(0, {1, 2});
    r.push_back(0);
    rvw::rep_header rh;
    EXPECT_EQ(rvw::decode_reply(r.data(), r.size(), &rh, &b), rvw::DECODE_LENGTH);
}

TEST(ErrorTextTest, EveryCodeHasItsText) {
    EXPECT_STREQ(syserr2str(0), "Success");
    EXPECT_STREQ(syserr2str(ENOENT), "No such file or directory");
    std::vector<std::string> seen;
    // Walks each number from the first code to the last, so the codes must stay without gaps, and
    // one added after RVE_EXPIRED needs this bound moved. Two codes may not share a text.
    for (int code = RVE_NO_AGENT; code <= RVE_EXPIRED; ++code) {
        std::string text = syserr2str(code);
        EXPECT_EQ(text.find("Unknown"), std::string::npos) << std::hex << code;
        for (const std::string &s : seen) EXPECT_NE(s, text);
        seen.push_back(text);
    }
    EXPECT_EQ(std::string(syserr2str(0x7ABCDEF0)), "Unknown error 0x7abcdef0");
}

} // namespace

// ---- process listings in batches ----

// A proc_info_rec of listing key for pid, as the agent sends it.
std::vector<uint8_t> listing_row(uint32_t key, uint32_t pid) {
    // Only the key and the pid are set; they are what the pager below takes its next cursor from.
    std::vector<uint8_t> r(PROC_INFO_REC_SIZE, 0);
    rvw::put_be32(r.data() + offsetof(proc_info_rec, cursor_key), key);
    rvw::put_be32(r.data() + offsetof(proc_info_rec, pid), pid);
    return r;
}

// The body is a count, a flags word and then the records. Left at its default, claimed gives the
// true count; any other value is written in its place, so that a test can make the count lie.
std::vector<uint8_t> batch_msg(uint32_t key, std::vector<uint32_t> pids, bool end, uint32_t claimed = UINT32_MAX) {
    std::vector<uint8_t> body(rvw::BATCH_HEAD_SIZE);
    rvw::put_be32(body.data(), claimed != UINT32_MAX ? claimed : static_cast<uint32_t>(pids.size()));
    rvw::put_be32(body.data() + 4, end ? rvw::BATCH_END : 0);
    for (uint32_t p : pids) {
        std::vector<uint8_t> r = listing_row(key, p);
        body.insert(body.end(), r.begin(), r.end());
    }
    return reply_msg(0, body);
}

// Pages a process listing (info type 0) the library's way; the pids, and the code that ended it.
std::vector<uint32_t> page_processes(uint32_t q, int &rc) {
    std::vector<uint32_t> pids;
    // The listing starts from a cursor of two zeros. After that the key and the pid of the last
    // record received are sent as the next cursor.
    uint32_t a = 0, b = 0;
    // Ends the test if the listing never does.
    for (int guard = 0; guard < 100; ++guard) {
        uint8_t req[80] = {};
        rvw::put_be32(req + offsetof(sysmgr_info_req, cursor_a), a);
        rvw::put_be32(req + offsetof(sysmgr_info_req, cursor_b), b);
        rvw::put_be32(req + offsetof(sysmgr_info_req, info_type), INFO_PROCESSES);
        rvw::put_be32(req + offsetof(sysmgr_info_req, vdc_id), 1);
        void *reply = nullptr;
        uint32_t len = 80;
        uint8_t ctx[64] = {};
        rc = cmi_req_resp(3621, REQ_GETNEXT, req, &reply, &len, ctx, ctx, 91, q, 10);
        // A listing ends in one of two ways: code 0 without a reply is its proper end, any other
        // code a failure. The pids read so far are returned in both cases.
        if (rc != 0 || reply == nullptr) return pids;
        EXPECT_EQ(len, PROC_INFO_REC_SIZE) << "one record an exchange";
        a = rvw::get_be32(static_cast<uint8_t *>(reply) + offsetof(proc_info_rec, cursor_key));
        b = rvw::get_be32(static_cast<uint8_t *>(reply) + offsetof(proc_info_rec, pid));
        pids.push_back(b);
        std::free(reply);
    }
    return pids;
}

// Gives 0 for a message that does not decode, so that it still takes a place in the list of kinds.
uint32_t request_kind(const std::vector<uint8_t> &m) {
    rvw::req_header h{};
    const uint8_t *body = nullptr;
    return rvw::decode_request(m.data(), m.size(), &h, &body) == rvw::DECODE_OK ? h.req_kind : 0;
}

// The caller asks for one record at a time, whatever goes over the wire. With two batches its four
// calls cost two messages: 10 and 11 come from the first, 12 from the second, and the end flag
// answers the last call. An agent that answers RVE_BAD_REQUEST is asked again with plain getnexts,
// here three. A batch that claims 5 records and holds 1 yields none, whereas a failure of the
// second batch keeps the pids of the first.
TEST(ListingBatchTest, TheLibrarysGetnextsAreAnsweredFromBatchesOrRowByRowFromAnOldAgent) {
    const struct {
        const char *name;
        std::deque<action> script;
        std::vector<uint32_t> pids;
        int rc;
        std::vector<uint32_t> kinds; // what reached the agent
    } cases[] = {
        {"two batches", {{0, batch_msg(7, {10, 11}, false)}, {0, batch_msg(7, {12}, true)}}, {10, 11, 12}, 0,
         {rvw::REQ_GETBATCH, rvw::REQ_GETBATCH}},
        {"an agent without batches",
         {{0, reply_msg(RVE_BAD_REQUEST, {})}, {0, reply_msg(0, listing_row(7, 10))}, {0, reply_msg(0, listing_row(7, 11))},
          {0, reply_msg(0, {})}},
         {10, 11}, 0, {rvw::REQ_GETBATCH, REQ_GETNEXT, REQ_GETNEXT, REQ_GETNEXT}},
        {"a batch whose count lies", {{0, batch_msg(7, {10}, true, 5)}}, {}, RVE_BAD_MESSAGE, {rvw::REQ_GETBATCH}},
        {"a listing dropped after its first batch", {{0, batch_msg(7, {10, 11}, false)}, {0, reply_msg(RVE_EXPIRED, {})}},
         {10, 11}, RVE_EXPIRED, {rvw::REQ_GETBATCH, rvw::REQ_GETBATCH}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new agent for each case. The case after the old agent expects a batch request again,
        // so what the client learned about that agent must not carry over to this one.
        FakeAgent fake(c.script);
        uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
        ASSERT_NE(q, RV_NO_QUEUE);
        // Not a value any case expects, so a call that never set it would show.
        int rc = -1;
        EXPECT_EQ(page_processes(q, rc), c.pids);
        EXPECT_EQ(rc, c.rc);
        mts_unbind(q, 0);
        std::vector<uint32_t> kinds;
        for (const auto &m : fake.requests()) kinds.push_back(request_kind(m));
        EXPECT_EQ(kinds, c.kinds);
    }
}
