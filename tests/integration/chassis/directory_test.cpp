// The module directory: configured slots, and each module's liveness kept by the pings.
#include "chassis_fixture.h"

namespace {

// Runs two module servers on the loopback and a router over six slots, then reads the directory
// the router keeps up to date by pinging. The servers start first, because the router's
// configuration needs the endpoints they were given; teardown goes the other way round. Status
// changes arrive with the pings, so the tests wait for them rather than read once.
struct ChassisDirectoryTest : ::testing::Test {
    rig::temp_dir dir{"rvchassis-test"};
    ct::key_files sup = ct::make_keys(dir, "sup");
    ct::key_files m2 = ct::make_keys(dir, "m2");
    ct::key_files m5 = ct::make_keys(dir, "m5");
    ct::module_handler h2{2}, h5{5};
    rvc::server *s2 = nullptr, *s5 = nullptr;
    rvc::router *r = nullptr;
    std::string e5;

    void SetUp() override {
        // Port * lets ZeroMQ pick a free one, so the real address must be asked from the server
        // afterwards.
        s2 = ct::start_module(m2, {sup.key}, "tcp://127.0.0.1:*", &h2);
        s5 = ct::start_module(m5, {sup.key}, "tcp://127.0.0.1:*", &h5);
        ASSERT_TRUE(s2 && s5);
        // Kept for the restart test: by then the first server is gone, while the router still
        // pings this address.
        e5 = rvc::server_endpoint(s5);
        rvc::config cfg = ct::supervisor_config(sup, 6);
        ct::add_module(cfg, 2, 4, rvc::server_endpoint(s2), m2.key);
        ct::add_module(cfg, 5, 3, e5, m5.key);
        std::string err;
        r = rvc::router_create(cfg, err);
        ASSERT_NE(r, nullptr) << err;
    }
    // GoogleTest calls this even when SetUp failed half-way, so any of the three pointers may
    // still be null here.
    void TearDown() override {
        rvc::router_destroy(r);
        rvc::server_destroy(s2);
        rvc::server_destroy(s5);
    }
};

TEST_F(ChassisDirectoryTest, EveryConfiguredSlotIsPresentWithItsType) {
    ASSERT_TRUE(rig::wait_until([&] {
        return ct::status_of(r, 2) == MODULE_ONLINE && ct::status_of(r, 5) == MODULE_ONLINE;
    }));
    // Asked for more entries than the chassis has slots: the rest read as empty.
    std::vector<uint8_t> d(16u * 8, 0xEE);
    // The buffer is filled with 0xEE beforehand, so a byte the call left unwritten would fail the
    // zero checks below.
    ASSERT_EQ(rvc::router_directory(r, d.data(), 8), 0);
    struct want {
        uint8_t type, present, status;
    };
    // Index 0 is slot 1, the supervisor itself, online without a server of its own. Slots 3, 4 and
    // 6 are unconfigured, and 7 and 8 lie beyond the six.
    const want expect[8] = {{1, 1, MODULE_ONLINE}, {4, 1, MODULE_ONLINE},
                            {0, 0, MODULE_ABSENT}, {0, 0, MODULE_ABSENT},
                            {3, 1, MODULE_ONLINE}, {0, 0, MODULE_ABSENT},
                            {0, 0, MODULE_ABSENT}, {0, 0, MODULE_ABSENT}};
    for (int s = 0; s < 8; ++s) {
        SCOPED_TRACE("slot " + std::to_string(s + 1));
        // Entries are 16 bytes each: slot 5 starts at 4 * 16 = 64, with its type at 64, present at
        // 68 and status at 69.
        const uint8_t *e = d.data() + s * 16;
        EXPECT_EQ(e[0], expect[s].type);
        EXPECT_EQ(e[4], expect[s].present);
        EXPECT_EQ(e[5], expect[s].status);
        for (int b : {1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}) EXPECT_EQ(e[b], 0) << b;
    }
}

TEST_F(ChassisDirectoryTest, ModuleThatStopsAnsweringIsMarkedDownUntilItAnswersAgain) {
    ASSERT_TRUE(rig::wait_until([&] { return ct::status_of(r, 5) == MODULE_ONLINE; }));
    rvc::server_destroy(s5);
    s5 = nullptr;
    ASSERT_TRUE(rig::wait_until([&] { return ct::status_of(r, 5) == MODULE_DOWN; }));
    EXPECT_EQ(ct::status_of(r, 2), MODULE_ONLINE);
    std::vector<uint8_t> d(16u * 6);
    rvc::router_directory(r, d.data(), 6);
    EXPECT_EQ(d[4 * 16 + 4], 1) << "still configured in its slot";
    s5 = ct::start_module(m5, {sup.key}, e5, &h5);
    ASSERT_NE(s5, nullptr);
    EXPECT_TRUE(rig::wait_until([&] { return ct::status_of(r, 5) == MODULE_ONLINE; }));
}

} // namespace
