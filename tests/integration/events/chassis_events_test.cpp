// On a chassis of real agents: a module stopped is one module-lost record at the supervisor's
// collector; show version lists each module's agent.
#include "event_helpers.h"
#include "modules_online.h"

#include <runview/host_transport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <sys/stat.h>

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
        // A module is lost when it is gone, not when a busy host delays its pong.
        c.ping_deadline_ms = 3000;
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
    size_t before = records_with(collector, "module-lost", {"slot=\"3\""}).size(); // a busy host's misses
    rig::stop_agent(m3);
    ASSERT_TRUE(rig::wait_until([&] { return records_with(collector, "module-lost", {"slot=\"3\""}).size() > before; }))
        << rig::read_text(collector.out) << rig::read_text(c.sup.log);
    std::vector<std::string> lost = records_with(collector, "module-lost", {"slot=\"3\"", "reason=\"no answer to its ping"});
    ASSERT_FALSE(lost.empty()) << rig::read_text(collector.out);
    EXPECT_NE(lost.back().find("|<27>1 "), std::string::npos) << "daemon.err: " << lost.back();
    // Gone for good, it stays lost: no record more however many rounds it misses.
    auto rounds_later = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * c.ping_deadline_ms);
    rig::wait_until([&] { return std::chrono::steady_clock::now() >= rounds_later; });
    EXPECT_EQ(records_with(collector, "module-lost", {"slot=\"3\""}).size(), before + 1) << rig::read_text(collector.out);
    std::string err;
    ASSERT_TRUE(rig::start_module(c, m3, err)) << err;
    ASSERT_TRUE(rig::wait_until([&] { return !records_with(collector, "module-back", {"slot=\"3\""}).empty(); }))
        << rig::read_text(collector.out);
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

namespace {

// The names of an archive's files (tar tzf), and one file's text (tar xzf -O).
std::vector<std::string> archive_names(const std::string &path) {
    rig::result r = rig::run({"tar", "tzf", path});
    std::vector<std::string> out;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        out.push_back(r.out.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string archive_file(const std::string &path, const std::string &name) {
    return rig::run({"tar", "xzf", path, "-O", name}).out;
}

TEST_F(ChassisEventsTest, TechSupportArchiveHoldsEveryShowCommandOfEveryNodeAndNoSecret) {
    std::string path = dir.path + "/support.tar.gz";
    // Some thirty commands, each twice, on three nodes: minutes on a busy host, not the usual minute.
    rig::result r = rig::run({rig::rvsh_path(), "--socket", c.sup.socket, "--library", rig::runview_library(), "-c",
                              "show tech-support file " + path},
                             {}, "", std::chrono::seconds(600));
    int rc = r.status;
    std::string out = r.out + r.err;
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[1/"), std::string::npos) << "a progress line a step\n" << out;
    ASSERT_NE(out.find("Tech-support archive: " + path + "\n"), std::string::npos) << out;
    std::vector<std::string> names = archive_names(path);
    auto has = [&](const std::string &n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    for (const char *cmd : {"show-processes", "show-processes-cpu", "show-processes-memory", "show-processes-log-details",
                            "show-system-resources", "show-services", "show-agent", "show-cores", "show-logging",
                            "show-version", "show-processes-cpu-history"}) {
        EXPECT_TRUE(has(std::string("slot-1/") + cmd + ".txt")) << cmd;
        EXPECT_TRUE(has(std::string("slot-1/") + cmd + ".json")) << cmd;
    }
    for (int slot : {2, 3}) {
        std::string s = "slot-" + std::to_string(slot) + "/";
        EXPECT_TRUE(has(s + "show-processes-cpu-module-" + std::to_string(slot) + ".txt")) << slot;
        EXPECT_TRUE(has(s + "show-system-resources-module-" + std::to_string(slot) + ".json")) << slot;
        EXPECT_TRUE(has(s + "version.txt") && has(s + "logging.txt") && has(s + "cores.txt")) << slot;
        EXPECT_NE(archive_file(path, s + "version.txt").find("Agent version: 1."), std::string::npos) << slot;
    }
    EXPECT_TRUE(has("config/rvagent.toml") && has("manifest.txt"));
    EXPECT_NE(archive_file(path, "slot-1/show-version.txt").find("Slot 3: module"), std::string::npos);
    nlohmann::json services = nlohmann::json::parse(archive_file(path, "slot-1/show-agent.json"), nullptr, false);
    EXPECT_FALSE(services.is_discarded()) << archive_file(path, "slot-1/show-agent.json");
    // No byte of any secret key inside: the key files' contents, nor their paths' values.
    std::string config = archive_file(path, "config/rvagent.toml");
    EXPECT_NE(config.find("secret_key_file = '(left out)'"), std::string::npos) << config;
    std::string all = rig::run({"sh", "-c", "tar xzf '" + path + "' -O"}).out;
    for (rig::node *n : {&c.sup, rig::module(c, 2), rig::module(c, 3)}) {
        std::string secret = rig::read_text(n->sec);
        ASSERT_FALSE(secret.empty()) << n->sec;
        // The Z85 secret itself: the file's line of 40 characters.
        std::string key;
        std::istringstream lines(secret);
        for (std::string line; std::getline(lines, line);)
            if (line.size() == 40 && line[0] != '#') key = line;
        ASSERT_EQ(key.size(), 40u) << secret;
        EXPECT_EQ(all.find(key), std::string::npos) << "secret key of slot " << n->slot;
        EXPECT_EQ(all.find(n->sec), std::string::npos) << "no secret key path either";
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An archive is never written over.
    out = rvsh(c.sup.socket, "show tech-support file " + path, &rc);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("% show tech-support: " + path + ": File exists"), std::string::npos) << out;
}

} // namespace
