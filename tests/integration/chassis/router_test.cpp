// Remote exchanges between a router and module servers over loopback tcp with CURVE.
#include "chassis_fixture.h"
#include "chassis_internal.h"

#include <runview/rv_errors.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// The "local:" prefix shows that the request was answered in this process, since the modules'
// replies start with "echo:". The string is built with its length, so zero bytes in a request
// survive.
void local_handle(void *, const uint8_t *request, size_t len, std::vector<uint8_t> &reply) {
    std::string out = "local:" + std::string(reinterpret_cast<const char *>(request), len);
    reply.assign(out.begin(), out.end());
}

// A supervisor in slot 1 (local), a line card in slot 3, a second supervisor (kind 4) in slot 4,
// nothing in slots 2, 5 and 6.
struct ChassisRouterTest : ::testing::Test {
    // First of the members, because the key files below are made in this folder and members are
    // initialised in the order they are declared.
    rig::temp_dir dir{"rvchassis-test"};
    ct::key_files sup = ct::make_keys(dir, "sup");
    ct::key_files m3 = ct::make_keys(dir, "m3");
    ct::key_files m4 = ct::make_keys(dir, "m4");
    // The number given here comes back in the replies: h3 answers "stats" with "echo:3:stats". The
    // servers keep a pointer to these, so they must be destroyed while the handlers still exist,
    // which TearDown sees to.
    ct::module_handler h3{3}, h4{4};
    rvc::server *s3 = nullptr, *s4 = nullptr;
    rvc::router *r = nullptr;

    void SetUp() override {
        // Each module picks a free port and admits only the supervisor's key. The port chosen is
        // read back later through server_endpoint().
        s3 = ct::start_module(m3, {sup.key}, "tcp://127.0.0.1:*", &h3);
        s4 = ct::start_module(m4, {sup.key}, "tcp://127.0.0.1:*", &h4);
        ASSERT_TRUE(s3 && s4);
    }
    // Overwrites r without destroying what it held. A test that wants a second router destroys the
    // first one itself.
    void start_router(rvc::config cfg) {
        std::string err;
        r = rvc::router_create(cfg, err);
        ASSERT_NE(r, nullptr) << err;
        rvc::router_set_local(r, local_handle, nullptr);
    }
    // Reads the endpoints of the running servers, so call it while s3 and s4 are up. The order of
    // the add_module calls matters too: one test changes slot 3 through its index in cfg.slots.
    rvc::config chassis() {
        rvc::config cfg = ct::supervisor_config(sup, 6);
        ct::add_module(cfg, 3, 2, rvc::server_endpoint(s3), m3.key);
        ct::add_module(cfg, 4, 4, rvc::server_endpoint(s4), m4.key);
        return cfg;
    }
    // The router goes first, while its modules are still up. A test that destroys one of these
    // early must set its pointer to null or to a new object, or it would be destroyed twice.
    void TearDown() override {
        rvc::router_destroy(r);
        rvc::server_destroy(s3);
        rvc::server_destroy(s4);
    }
};

TEST_F(ChassisRouterTest, RequestReachesTheModuleOfItsSlotAndItsReplyComesBack) {
    start_router(chassis());
    std::string reply;
    // A node address has the slot in its high byte and the kind in its low byte: 0x0302 is slot 3,
    // kind 2. Slot 1 is the supervisor's own, so 0x0101 ends in local_handle.
    ASSERT_EQ(ct::route(r, 0x0302, "stats", reply), 0);
    EXPECT_EQ(reply, "echo:3:stats");
    ASSERT_EQ(ct::route(r, 0x0401, "procs", reply), 0);
    EXPECT_EQ(reply, "echo:4:procs");
    ASSERT_EQ(ct::route(r, 0x0101, "own", reply), 0);
    EXPECT_EQ(reply, "local:own");
    // An empty request and a large one travel whole.
    ASSERT_EQ(ct::route(r, 0x0302, "", reply), 0);
    EXPECT_EQ(reply, "echo:3:");
    std::string big(200000, 'x');
    ASSERT_EQ(ct::route(r, 0x0302, big, reply), 0);
    EXPECT_EQ(reply, "echo:3:" + big);
}

struct node_case {
    const char *name;
    uint32_t node;
    int code;
};

TEST_F(ChassisRouterTest, EachWrongAddressHasItsOwnCode) {
    start_router(chassis());
    // Slots are judged against a count of 6: 0x0702 asks for slot 7, which cannot exist, while
    // 0x0601 asks for slot 6, which could hold a module but has none. The low 16 bits of 0x10302
    // are the valid 0x0302, so a router that cut the address short would wrongly reach slot 3.
    const node_case cases[] = {
        {"slot 0", 0x0002, RVE_NO_SUCH_NODE},
        {"slot above the slot count", 0x0702, RVE_NO_SUCH_NODE},
        {"slot 255 of a 6-slot chassis", 0xFF02, RVE_NO_SUCH_NODE},
        {"bits above 16", 0x10302, RVE_NO_SUCH_NODE},
        {"kind 3", 0x0303, RVE_NO_SUCH_NODE},
        {"supervisor kind for a line card", 0x0301, RVE_NO_SUCH_NODE},
        {"line-card kind for a supervisor", 0x0402, RVE_NO_SUCH_NODE},
        {"empty slot", 0x0202, RVE_SLOT_EMPTY},
        {"empty slot, supervisor kind", 0x0601, RVE_SLOT_EMPTY},
    };
    for (const node_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply = "untouched";
        EXPECT_EQ(ct::route(r, c.node, "x", reply), c.code);
    }
}

TEST_F(ChassisRouterTest, ModuleThatIsNotThereTimesOutAndAnswersAgainOnceBack) {
    // Taken before the server goes away: the router's configuration keeps this address, so the
    // module has to come back on the same port and not on a new wildcard one.
    std::string endpoint = rvc::server_endpoint(s3);
    start_router(chassis());
    std::string reply;
    ASSERT_EQ(ct::route(r, 0x0302, "a", reply), 0);
    rvc::server_destroy(s3);
    s3 = nullptr;
    EXPECT_EQ(ct::route(r, 0x0302, "b", reply), RVE_MODULE_TIMEOUT);
    EXPECT_EQ(ct::route(r, 0x0401, "c", reply), 0) << "the other modules still answer";
    s3 = ct::start_module(m3, {sup.key}, endpoint, &h3);
    ASSERT_NE(s3, nullptr);
    // Tried repeatedly because the connection needs time to come back. A failed try can itself
    // last a whole deadline, and reply holds the answer of the try that succeeded.
    EXPECT_TRUE(rig::wait_until([&] { return ct::route(r, 0x0302, "d", reply) == 0; }));
    EXPECT_EQ(reply, "echo:3:d");
}

TEST_F(ChassisRouterTest, ModuleThatMissedItsPingFailsAtOnceUntilItAnswersAgain) {
    std::string endpoint = rvc::server_endpoint(s3);
    start_router(chassis()); // deadline 1500 ms, pings every 200 ms judged after 500 ms
    std::string reply;
    ASSERT_EQ(ct::route(r, 0x0302, "a", reply), 0);
    rvc::server_destroy(s3);
    s3 = nullptr;
    ASSERT_TRUE(rig::wait_until([&] { return ct::status_of(r, 3) == MODULE_DOWN; }));
    // Not a deadline per exchange: a report over many gone modules would wait for each. (Well
    // under the deadline, with room for a busy machine.)
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ct::route(r, 0x0302, "b", reply), RVE_MODULE_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(ct::route(r, 0x0401, "c", reply), 0) << "the other modules still answer";
    // Back at the same address: seen by the pinger, then asked again on a new connection.
    s3 = ct::start_module(m3, {sup.key}, endpoint, &h3);
    ASSERT_NE(s3, nullptr);
    ASSERT_TRUE(rig::wait_until([&] { return ct::status_of(r, 3) == MODULE_ONLINE; }));
    EXPECT_EQ(ct::route(r, 0x0302, "d", reply), 0);
    EXPECT_EQ(reply, "echo:3:d");
}

TEST_F(ChassisRouterTest, LateReplyIsNeverTakenForTheNextOne) {
    start_router(chassis()); // deadline 1.5 s; "sleep" is answered after 1.5 s
    std::string reply;
    int before = h3.answered.load();
    EXPECT_EQ(ct::route(r, 0x0302, "sleep", reply), RVE_MODULE_TIMEOUT);
    // The module answers late; its reply is on its way before the next request goes.
    ASSERT_TRUE(rig::wait_until([&] { return h3.answered.load() > before; }));
    // Busy with the late answer, the module may have missed pings (on a loaded host, long
    // enough to be judged down): the next exchange goes once the pinger sees it again.
    ASSERT_TRUE(rig::wait_until([&] { return ct::status_of(r, 3) == MODULE_ONLINE; }));
    ASSERT_EQ(ct::route(r, 0x0302, "next", reply), 0);
    EXPECT_EQ(reply, "echo:3:next");
}

// A module that answers, only slowly, with more callers than it can serve within a deadline,
// each asking again as soon as it has its answer: every caller waits for its turn only within
// its own deadline, however often the others take the turn before it.
TEST_F(ChassisRouterTest, CallersQueuedForASlowModuleEachEndWithinTheirDeadline) {
    constexpr int DEADLINE_MS = 1500;
    start_router(chassis()); // deadline 1.5 s
    constexpr int CALLERS = 8;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<double> slowest(CALLERS);
    std::vector<int> answered(CALLERS), failed_otherwise(CALLERS);
    std::vector<std::thread> callers;
    for (int i = 0; i < CALLERS; ++i) {
        callers.emplace_back([&, i] {
            std::string reply;
            while (std::chrono::steady_clock::now() < until) {
                auto t0 = std::chrono::steady_clock::now();
                int rc = ct::route(r, 0x0302, "slow", reply);
                slowest[i] = std::max(slowest[i], std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                if (rc == 0 && reply == "echo:3:slow") ++answered[i];
                else if (rc != RVE_MODULE_TIMEOUT) ++failed_otherwise[i];
            }
        });
    }
    for (std::thread &t : callers) t.join();
    // A second past the deadline: room for a busy machine, far less than the turns of the others.
    const double limit = DEADLINE_MS / 1000.0 + 1.0;
    int total = 0;
    for (int i = 0; i < CALLERS; ++i) {
        SCOPED_TRACE("caller " + std::to_string(i));
        EXPECT_LE(slowest[i], limit);
        EXPECT_EQ(failed_otherwise[i], 0);
        total += answered[i];
    }
    EXPECT_GT(total, 0) << "the module answered all along";
    std::string reply;
    EXPECT_TRUE(rig::wait_until([&] { return ct::route(r, 0x0302, "next", reply) == 0; }));
    EXPECT_EQ(reply, "echo:3:next");
}

// A module of the test's own (plain ROUTER) that answers a request late, exactly when the next
// request is already waiting: the drain before that request cannot have taken the late reply,
// so only the sequence number tells the two apart.
TEST_F(ChassisRouterTest, LateReplyArrivingDuringTheNextExchangeIsNotTakenForIt) {
    void *ctx = zmq_ctx_new();
    ASSERT_NE(ctx, nullptr);
    void *mod = zmq_socket(ctx, ZMQ_ROUTER);
    int linger = 0;
    // Without this, zmq_ctx_term() at the end could wait for messages that can no longer be
    // delivered.
    zmq_setsockopt(mod, ZMQ_LINGER, &linger, sizeof(linger));
    ASSERT_EQ(zmq_bind(mod, "tcp://127.0.0.1:*"), 0);
    char endpoint[256] = {0};
    size_t endpoint_len = sizeof(endpoint) - 1;
    zmq_getsockopt(mod, ZMQ_LAST_ENDPOINT, endpoint, &endpoint_len);
    std::atomic<bool> stop{false};
    std::thread module([&] {
        // Kept outside the loops, because it is noted with one request and used when the next one
        // arrives.
        uint32_t first_seq = 0;
        rvc::frames f;
        while (!stop.load()) {
            zmq_pollitem_t item{mod, 0, ZMQ_POLLIN, 0};
            // The short timeout lets the thread notice stop when no messages come in.
            if (zmq_poll(&item, 1, 50) <= 0) continue;
            // A ROUTER socket puts the sender's identity before the message, so an envelope and a
            // body arrive as three frames: identity, envelope, body.
            while (rvc::recv_frames(mod, f) == 3) {
                rvc::envelope e{};
                if (!rvc::env_decode(f.part[1].data(), f.part[1].size(), e)) continue;
                auto answer = [&](uint8_t type, uint32_t seq, const std::string &body) {
                    auto env = rvc::env_encode(type, seq);
                    // The identity goes first, so that the socket knows which peer the answer is
                    // for.
                    zmq_send(mod, f.part[0].data(), f.part[0].size(), ZMQ_SNDMORE);
                    zmq_send(mod, env.data(), env.size(), ZMQ_SNDMORE);
                    zmq_send(mod, body.data(), body.size(), 0);
                };
                // Pings must be answered, or the router would take this module for absent and fail
                // "second" at once without sending it.
                if (e.type == rvc::ENV_PING) answer(rvc::ENV_PONG, e.seq, "");
                if (e.type != rvc::ENV_REQUEST) continue;
                if (f.part[2] == "first") first_seq = e.seq; // left unanswered until...
                if (f.part[2] == "second") {
                    // The stale answer is sent before the right one. A router that took the first
                    // reply to arrive would return "late answer to first".
                    answer(rvc::ENV_REPLY, first_seq, "late answer to first");
                    answer(rvc::ENV_REPLY, e.seq, "answer to second");
                }
            }
        }
    });
    // The socket above has no CURVE keys, so the router has to be a plain one. The short deadline
    // keeps the wait for "first" brief.
    rvc::config plain;
    plain.slot_count = 6;
    plain.insecure = true;
    plain.deadline_ms = 300;
    ct::add_module(plain, 5, 2, endpoint, "");
    start_router(plain);
    std::string reply;
    EXPECT_EQ(ct::route(r, 0x0502, "first", reply), RVE_MODULE_TIMEOUT);
    EXPECT_EQ(ct::route(r, 0x0502, "second", reply), 0);
    EXPECT_EQ(reply, "answer to second");
    // The order matters: the router stops using the module, then the thread ends, and only then is
    // its socket closed, because a zmq socket must not be used by two threads at once.
    // zmq_ctx_term() waits until the sockets are closed.
    rvc::router_destroy(r);
    r = nullptr;
    stop.store(true);
    module.join();
    zmq_close(mod);
    zmq_ctx_term(ctx);
}

TEST_F(ChassisRouterTest, ModuleWhoseKeyIsNotTheConfiguredOneIsRefused) {
    ct::key_files other = ct::make_keys(dir, "other");
    rvc::config cfg = chassis();
    cfg.slots[1].public_key = other.key; // slot 3 is expected to hold another key
    start_router(cfg);
    std::string reply;
    EXPECT_EQ(ct::route(r, 0x0302, "x", reply), RVE_MODULE_REFUSED);
    EXPECT_EQ(ct::route(r, 0x0401, "x", reply), 0);
    EXPECT_TRUE(rig::wait_until([&] { return ct::status_of(r, 3) == MODULE_DOWN; }));
}

TEST_F(ChassisRouterTest, ModuleThatDoesNotAdmitThisSupervisorRefusesIt) {
    std::string endpoint = rvc::server_endpoint(s3);
    rvc::server_destroy(s3);
    ct::key_files someone = ct::make_keys(dir, "someone");
    // The same module with the same keys and address, but admitting another supervisor only. This
    // time it is the module that turns the router away.
    s3 = ct::start_module(m3, {someone.key}, endpoint, &h3);
    ASSERT_NE(s3, nullptr);
    start_router(chassis());
    std::string reply;
    EXPECT_EQ(ct::route(r, 0x0302, "x", reply), RVE_MODULE_REFUSED);
    // Admitted once the module's configuration names this supervisor.
    rvc::server_destroy(s3);
    s3 = ct::start_module(m3, {someone.key, sup.key}, endpoint, &h3);
    ASSERT_NE(s3, nullptr);
    // The router was refused earlier and has to connect anew, so the first tries may still fail.
    EXPECT_TRUE(rig::wait_until([&] { return ct::route(r, 0x0302, "y", reply) == 0; }));
    EXPECT_EQ(reply, "echo:3:y");
}

TEST_F(ChassisRouterTest, PlainTcpOnlyWhenBothSidesSayInsecure) {
    rvc::config mod;
    mod.listen = "tcp://127.0.0.1:*";
    mod.insecure = true;
    ct::module_handler h5{5};
    std::string err;
    rvc::server *s5 = rvc::server_create(mod, ct::module_handle, &h5, err);
    ASSERT_NE(s5, nullptr) << err;
    rvc::config cfg = chassis();
    // The key given here is one the plain module never uses. It makes the router attempt CURVE
    // with a peer that does not speak it.
    ct::add_module(cfg, 5, 2, rvc::server_endpoint(s5), m3.key);
    start_router(cfg);
    std::string reply;
    // A CURVE supervisor does not talk to a plain module.
    EXPECT_EQ(ct::route(r, 0x0502, "x", reply), RVE_MODULE_REFUSED);
    rvc::router_destroy(r);
    r = nullptr;
    rvc::config plain;
    plain.slot_count = 6;
    plain.insecure = true;
    plain.deadline_ms = 1500;
    ct::add_module(plain, 5, 2, rvc::server_endpoint(s5), "");
    start_router(plain);
    ASSERT_EQ(ct::route(r, 0x0502, "x", reply), 0);
    EXPECT_EQ(reply, "echo:5:x");
    rvc::router_destroy(r);
    r = nullptr;
    // Not a fixture member, so TearDown does not know it. It goes after the router that was
    // connected to it.
    rvc::server_destroy(s5);
}

TEST_F(ChassisRouterTest, ConcurrentCallersEachGetTheirOwnReply) {
    start_router(chassis());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Each request text is unique, so a reply handed to the wrong caller shows up.
                // Thread 3 at step 7 sends "3-7" to slot 3 and wants "echo:3:3-7"; even threads
                // ask slot 4.
                std::string req = std::to_string(t) + "-" + std::to_string(i), reply;
                uint32_t node = (t % 2) != 0 ? 0x0302 : 0x0401;
                std::string want = std::string((t % 2) != 0 ? "echo:3:" : "echo:4:") + req;
                if (ct::route(r, node, req, reply) != 0 || reply != want) ++wrong;
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A peer that speaks CURVE with an admitted key but sends garbage gets error replies, and the
// module goes on serving.
TEST_F(ChassisRouterTest, MalformedMessagesAreRefusedAndTheModuleGoesOn) {
    void *ctx = zmq_ctx_new();
    void *d = zmq_socket(ctx, ZMQ_DEALER);
    rvc::key_pair keys;
    std::string err;
    ASSERT_TRUE(rvc::keys_load(sup.pub, sup.sec, keys, err)) << err;
    // The peer uses the supervisor's own keys, so it gets past the handshake and its messages
    // reach the code that parses them.
    ASSERT_TRUE(rvc::set_curve_client(d, keys, m3.key, err)) << err;
    int linger = 0, timeout = 5000;
    zmq_setsockopt(d, ZMQ_LINGER, &linger, sizeof(linger));
    zmq_setsockopt(d, ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
    ASSERT_EQ(zmq_connect(d, rvc::server_endpoint(s3).c_str()), 0);
    // The strings are built with an explicit length because the envelopes contain zero bytes,
    // where a plain literal would end. The last case is about the number of frames, not its
    // envelope.
    const std::vector<std::vector<std::string>> bad = {
        {"just one frame"},
        {"short", "body"},
        {std::string("\x09\x01\0\0\0\0\0\1", 8), "wrong version"},
        {std::string("\x01\x77\0\0\0\0\0\1", 8), "unknown type"},
        {std::string("\x01\x01\0\0\0\0\0\1", 8), "a", "three frames"},
    };
    for (const auto &msg : bad) {
        SCOPED_TRACE(msg.back());
        for (size_t i = 0; i < msg.size(); ++i)
            zmq_send(d, msg[i].data(), msg[i].size(), i + 1 < msg.size() ? ZMQ_SNDMORE : 0);
        rvc::frames f;
        zmq_pollitem_t item{d, 0, ZMQ_POLLIN, 0};
        ASSERT_EQ(zmq_poll(&item, 1, 5000), 1);
        // A DEALER socket adds no identity, so the answer is two frames here: the envelope and a
        // four-byte big-endian error code.
        ASSERT_EQ(rvc::recv_frames(d, f), 2);
        rvc::envelope e{};
        ASSERT_TRUE(rvc::env_decode(f.part[0].data(), f.part[0].size(), e));
        EXPECT_EQ(e.type, rvc::ENV_ERROR);
        ASSERT_EQ(f.part[1].size(), 4u);
        EXPECT_EQ(get_be32(reinterpret_cast<const uint8_t *>(f.part[1].data())),
                  static_cast<uint32_t>(RVE_BAD_MESSAGE));
    }
    zmq_close(d);
    zmq_ctx_term(ctx);
    start_router(chassis());
    std::string reply;
    EXPECT_EQ(ct::route(r, 0x0302, "still", reply), 0);
}

} // namespace

namespace {

// Does nothing, but has to be installed: the default action of SIGUSR1 would end the process.
void on_signal(int) {}

// Messages of several frames received while signals keep interrupting the receiving thread:
// each one arrives whole, never as its first frames with the rest read as the next message.
TEST(FramesTest, MessagesInterruptedBySignalsArriveWhole) {
    struct sigaction sa {};
    sa.sa_handler = on_signal; // no SA_RESTART: an interrupted call fails with EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    void *ctx = zmq_ctx_new();
    ASSERT_NE(ctx, nullptr);
    void *in = zmq_socket(ctx, ZMQ_PULL), *out = zmq_socket(ctx, ZMQ_PUSH);
    ASSERT_EQ(zmq_bind(in, "inproc://frames-test"), 0);
    ASSERT_EQ(zmq_connect(out, "inproc://frames-test"), 0);
    constexpr int MESSAGES = 20000;
    std::atomic<bool> done{false};
    // The test's own thread receives, and pthread_kill() aims the signals at it alone. The sender
    // is left undisturbed, so its sends need no retry on EINTR.
    pthread_t receiver = pthread_self();
    std::thread interrupter([&] {
        while (!done.load()) {
            pthread_kill(receiver, SIGUSR1);
            std::this_thread::yield();
        }
    });
    std::thread sender([&] {
        for (int i = 0; i < MESSAGES; ++i) {
            // The middle frame numbers the message: the eighth one is "a", "7", "z". The receiver
            // can then tell a lost or split message from a whole one.
            std::string n = std::to_string(i);
            zmq_send(out, "a", 1, ZMQ_SNDMORE);
            zmq_send(out, n.data(), n.size(), ZMQ_SNDMORE);
            zmq_send(out, "z", 1, 0);
        }
    });
    int got = 0, broken = 0;
    rvc::frames f;
    while (got < MESSAGES) {
        zmq_pollitem_t item{in, 0, ZMQ_POLLIN, 0};
        // Only a timeout ends the loop. A poll interrupted by a signal returns -1 and goes on to
        // the receive below, which is tried again on the next round.
        if (zmq_poll(&item, 1, 5000) == 0) break;
        int n;
        while ((n = rvc::recv_frames(in, f)) > 0) {
            // The count so far is also the number expected next. If one message were split in two,
            // its parts would not have three frames, and the numbers after it would be off as
            // well.
            if (n != 3 || f.part[0] != "a" || f.part[1] != std::to_string(got) || f.part[2] != "z") ++broken;
            ++got;
        }
    }
    done = true;
    interrupter.join();
    sender.join();
    EXPECT_EQ(got, MESSAGES);
    EXPECT_EQ(broken, 0);
    zmq_close(in);
    zmq_close(out);
    zmq_ctx_term(ctx);
    // Only after the interrupter has been joined: a signal sent after the old action is back could
    // end the process.
    sigaction(SIGUSR1, &old, nullptr);
}

} // namespace
