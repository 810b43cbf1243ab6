// On a chassis of real agents: a module stopped is one module-lost record at the supervisor's
// collector; show version lists each module's agent.
#include "event_helpers.h"
#include "modules_online.h"

#include <runview/host_transport.h>

#include <gtest/gtest.h>

namespace {

using evtest::records_with;
using evtest::rvsh;

constexpr int SLOTS = 3;
const std::vector<std::pair<int, uint8_t>> MODULES = {{2, 2}, {3, 2}};

struct ChassisEventsTest : ::testing::Test {
    rig::temp_dir dir{"rvevents-chassis"};
    rig::syslog_collector collector;
    rig::chassis c;
    std::string why;

    void SetUp() override {
        if (!rig::start_syslog_collector(dir.path, collector, why)) GTEST_SKIP() << why;
        c.sup.extra_toml = evtest::events_to(collector);
        std::string err;
        ASSERT_TRUE(rig::start(c, MODULES, SLOTS, err)) << err;
        rvp::transport_set_socket_path(c.sup.socket);
        ASSERT_TRUE(rig::wait_until([] { return rig::modules_online({2, 3}, SLOTS); })) << rig::read_text(c.sup.log);
    }
    void TearDown() override {
        rig::stop(c);
        rig::stop_syslog_collector(collector);
    }
};

TEST_F(ChassisEventsTest, AModuleStoppedIsOneModuleLostRecordAndItsReturnOneModuleBack) {
    rig::node &m3 = *rig::module(c, 3);
    rig::stop_agent(m3);
    ASSERT_TRUE(rig::wait_until([&] { return !records_with(collector, "module-lost", {"slot=\"3\""}).empty(); }))
        << rig::read_text(collector.out) << rig::read_text(c.sup.log);
    std::vector<std::string> lost = records_with(collector, "module-lost", {"slot=\"3\"", "reason=\"no answer to its ping"});
    ASSERT_EQ(lost.size(), 1u) << rig::read_text(collector.out);
    EXPECT_NE(lost[0].find("|<27>1 "), std::string::npos) << "daemon.err: " << lost[0];
    EXPECT_TRUE(records_with(collector, "module-lost", {"slot=\"2\""}).empty()) << "slot 2 still answers";
    std::string err;
    ASSERT_TRUE(rig::start_module(c, m3, err)) << err;
    ASSERT_TRUE(rig::wait_until([&] { return !records_with(collector, "module-back", {"slot=\"3\""}).empty(); }))
        << rig::read_text(collector.out);
    EXPECT_EQ(records_with(collector, "module-lost", {"slot=\"3\""}).size(), 1u) << "once" << rig::read_text(collector.out);
    EXPECT_EQ(records_with(collector, "module-back", {"slot=\"3\""}).size(), 1u) << rig::read_text(collector.out);
}

TEST_F(ChassisEventsTest, ShowVersionListsEveryModulesAgent) {
    int rc = -1;
    std::string out = rvsh(c.sup.socket, "show version", &rc);
    EXPECT_EQ(rc, 0) << out;
    for (const char *slot : {"Slot 1: supervisor (active)", "Slot 2: module", "Slot 3: module"})
        EXPECT_NE(out.find(slot), std::string::npos) << slot << "\n" << out;
    EXPECT_EQ(rig::count_of(out, "  Agent version:    1."), 3) << out;
    EXPECT_NE(out.find("  Command library:  1."), std::string::npos) << out;
    EXPECT_NE(out.find("  Kernel:           Linux "), std::string::npos) << out;
    nlohmann::json j = evtest::rvsh_json(c.sup.socket, "show version");
    ASSERT_TRUE(j.contains("version")) << j.dump();
    ASSERT_EQ(j["version"].size(), 3u) << j.dump();
    EXPECT_EQ(j["version"][2]["slot"], 3) << j.dump();
    EXPECT_EQ(j["version"][2]["role"], "module") << j.dump();
    EXPECT_TRUE(j["version"][2]["uptime_s"].is_number()) << j.dump();
}

} // namespace
