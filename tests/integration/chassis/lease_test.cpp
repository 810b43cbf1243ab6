// A module's lease for a redundant pair of supervisors, asked over a real CURVE connection: one
// holder at a time, renewals, the end of a grant, a fresh module's wait, and holders told apart
// by their keys, not by the slot they claim.
#include "chassis_fixture.h"
#include "chassis_internal.h"

#include <zmq.h>

#include <thread>

namespace {

using std::chrono::milliseconds;

constexpr uint32_t LEASE_MS = 400;

// A supervisor's ping socket, speaking the envelope by hand.
struct asker {
    void *ctx = nullptr, *sock = nullptr;
    uint32_t seq = 0;
    asker(const ct::key_files &own, const ct::key_files &module, const std::string &endpoint) {
        rvc::key_pair keys;
        std::string err;
        EXPECT_TRUE(rvc::keys_load(own.pub, own.sec, keys, err)) << err;
        ctx = zmq_ctx_new();
        sock = zmq_socket(ctx, ZMQ_DEALER);
        int linger = 0;
        zmq_setsockopt(sock, ZMQ_LINGER, &linger, sizeof linger);
        EXPECT_TRUE(rvc::set_curve_client(sock, keys, module.key, err)) << err;
        EXPECT_EQ(zmq_connect(sock, endpoint.c_str()), 0);
    }
    ~asker() {
        zmq_close(sock);
        zmq_ctx_term(ctx);
    }
    struct answer {
        bool came = false;
        uint32_t granted = 0, holder = 0, left_ms = 0;
    };
    answer ask(uint32_t slot) {
        answer a;
        auto env = rvc::env_encode(rvc::ENV_PING, ++seq);
        uint8_t body[sizeof(rvc::lease_req)];
        put_be32(body + offsetof(rvc::lease_req, slot), slot);
        put_be32(body + offsetof(rvc::lease_req, lease_ms), LEASE_MS);
        zmq_send(sock, env.data(), env.size(), ZMQ_SNDMORE);
        zmq_send(sock, body, sizeof body, 0);
        zmq_pollitem_t item{sock, 0, ZMQ_POLLIN, 0};
        for (int tries = 0; tries < 50 && !a.came; ++tries) {
            if (zmq_poll(&item, 1, 100) <= 0) continue;
            rvc::frames f;
            while (rvc::recv_frames(sock, f) > 0) {
                rvc::envelope e{};
                if (f.count != 2 || !rvc::env_decode(f.part[0].data(), f.part[0].size(), e) || e.seq != seq ||
                    e.type != rvc::ENV_PONG || f.part[1].size() != sizeof(rvc::lease_rep))
                    continue;
                const uint8_t *p = reinterpret_cast<const uint8_t *>(f.part[1].data());
                a = {true, get_be32(p + offsetof(rvc::lease_rep, granted)),
                     get_be32(p + offsetof(rvc::lease_rep, holder_slot)), get_be32(p + offsetof(rvc::lease_rep, left_ms))};
            }
        }
        return a;
    }
};

TEST(ModuleLeaseTest, OneHolderAtATimeUntilItsGrantEnds) {
    rig::temp_dir dir{"rvchassis-lease"};
    ct::key_files s1 = ct::make_keys(dir, "s1"), s2 = ct::make_keys(dir, "s2"), mod = ct::make_keys(dir, "mod");
    ct::module_handler h{3};
    rvc::server *s = ct::start_module(mod, {s1.key, s2.key}, "tcp://127.0.0.1:*", &h);
    ASSERT_NE(s, nullptr);
    std::string at = rvc::server_endpoint(s);
    asker a(s1, mod, at), b(s2, mod, at);

    // Just started: it cannot know what it granted before, so it grants nothing for one lease.
    asker::answer r = a.ask(1);
    ASSERT_TRUE(r.came);
    EXPECT_EQ(r.granted, 0u);
    EXPECT_EQ(r.holder, 0u);
    std::this_thread::sleep_for(milliseconds(LEASE_MS));

    struct step {
        const char *what;
        asker *who;
        uint32_t slot;
        uint32_t granted, holder;
    };
    const step steps[] = {
        {"the first to ask gets it", &a, 1, 1, 1},
        {"the other is told who holds it", &b, 2, 0, 1},
        {"the holder renews it", &a, 1, 1, 1},
        {"another key claiming the holder's slot is not the holder", &b, 1, 0, 1},
    };
    for (const step &st : steps) {
        SCOPED_TRACE(st.what);
        r = st.who->ask(st.slot);
        ASSERT_TRUE(r.came);
        EXPECT_EQ(r.granted, st.granted);
        EXPECT_EQ(r.holder, st.holder);
        EXPECT_GT(r.left_ms, 0u);
        EXPECT_LE(r.left_ms, LEASE_MS);
    }
    // Not renewed, the grant ends, and the other one gets it; the first is told no from then on.
    std::this_thread::sleep_for(milliseconds(LEASE_MS + 50));
    r = b.ask(2);
    EXPECT_EQ(r.granted, 1u);
    EXPECT_EQ(r.holder, 2u);
    r = a.ask(1);
    EXPECT_EQ(r.granted, 0u);
    EXPECT_EQ(r.holder, 2u);
    rvc::server_destroy(s);
}

} // namespace
