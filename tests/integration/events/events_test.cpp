// Event records of one agent for real: an exit and a crash each one RFC 5424 record with its
// structured data at a real rsyslogd; a stopped collector costs only counted drops; the journal
// where one runs; show logging across a restart of the agent; clear logging.
#include "event_helpers.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using evtest::records_with;
using evtest::rvsh;
using evtest::rvsh_json;

const char *const SERVICES = R"(
[[service]]
name = "three"
command = ["sh", "-c", "sleep 0.2; exit 3"]
restart = "never"

[[service]]
name = "segv"
command = ["sh", "-c", "sleep 0.2; kill -SEGV $$"]
restart = "never"

[[service]]
name = "idle"
command = ["sleep", "1000"]
)";

uint64_t events_dropped(const std::string &socket) {
    nlohmann::json j = rvsh_json(socket, "show agent");
    if (j.is_discarded() || !j.contains("agent") || j["agent"].empty() || !j["agent"][0]["events_dropped"].is_number())
        return 0;
    return j["agent"][0]["events_dropped"].get<uint64_t>();
}

TEST(SyslogEventsTest, AnExitAndACrashGiveOneRecordEachAndAStoppedCollectorCostsOnlyDrops) {
    rig::temp_dir dir("rvevents");
    rig::syslog_collector c;
    std::string why;
    if (!rig::start_syslog_collector(dir.path, c, why)) GTEST_SKIP() << why;
    rig::agent_process a;
    std::string err;
    ASSERT_TRUE(evtest::start_agent_with(dir.path, evtest::events_to(c) + SERVICES, a, err)) << err;
    bool both = rig::wait_until([&] { return rig::collected(c, "service-exited").size() >= 2; });
    ASSERT_TRUE(both) << rig::read_text(c.out) << rig::read_text(a.log);
    std::vector<std::string> three = records_with(c, "service-exited", {"service=\"three\"", "status=\"3\""});
    std::vector<std::string> segv = records_with(c, "service-exited", {"service=\"segv\"", "signal=\"SIGSEGV\""});
    ASSERT_EQ(three.size(), 1u) << rig::read_text(c.out);
    ASSERT_EQ(segv.size(), 1u) << rig::read_text(c.out);
    // The collector parsed each as RFC 5424: MSGID and structured data are its own fields.
    for (const std::string &r : {three[0], segv[0]}) {
        SCOPED_TRACE(r);
        EXPECT_NE(r.find("|[runview@32473 service="), std::string::npos);
        EXPECT_NE(r.find(" rvagent " + std::to_string(a.pid) + " service-exited [runview@32473 "), std::string::npos);
        EXPECT_NE(r.find(" vdc=\"1\" pid=\""), std::string::npos);
        EXPECT_GT(evtest::record_time_us(r), 0);
    }
    EXPECT_EQ(three[0].find("|<28>1 "), three[0].find('|', 16)) << "daemon.warning: " << three[0];
    EXPECT_EQ(segv[0].find("|<27>1 "), segv[0].find('|', 16)) << "daemon.err: " << segv[0];
    EXPECT_EQ(records_with(c, "service-started", {"service=\"idle\""}).size(), 1u) << rig::read_text(c.out);

    // Without a collector the agent goes on answering; the records it cannot send are counted.
    rig::stop_syslog_collector(c);
    bool dropped = rig::wait_until([&] {
        int rc = -1;
        rvsh(a.socket, "restart service idle", &rc);
        return rc == 0 && events_dropped(a.socket) > 0;
    });
    EXPECT_TRUE(dropped) << rvsh(a.socket, "show agent");
    int rc = -1;
    std::string agent = rvsh(a.socket, "show agent", &rc);
    EXPECT_EQ(rc, 0) << agent;
    EXPECT_NE(agent.find("Events dropped: "), std::string::npos) << agent;
    // Back with the collector: the next records arrive.
    ASSERT_TRUE(rig::restart_syslog_collector(c, why)) << why;
    EXPECT_TRUE(rig::wait_until([&] {
        rvsh(a.socket, "restart service idle");
        return !records_with(c, "operator-restart", {"service=\"idle\""}).empty();
    })) << rig::read_text(c.out);
    rig::stop_syslog_collector(c);
    rig::stop_agent(a);
}

TEST(JournalEventsTest, AnExitIsAJournalRecordWithItsMessageIdAndFields) {
    struct stat st;
    if (stat("/run/systemd/journal/socket", &st) != 0) GTEST_SKIP() << "no journal runs here (/run/systemd/journal/socket)";
    if (access("/usr/bin/journalctl", X_OK) != 0) GTEST_SKIP() << "no journalctl here";
    rig::temp_dir dir("rvevents-journal");
    std::string name = "rvj" + std::to_string(getpid());
    rig::agent_process a;
    std::string err;
    ASSERT_TRUE(evtest::start_agent_with(dir.path, "[events]\ndestination = \"journal\"\n[[service]]\nname = \"" + name +
                                                       "\"\ncommand = [\"sh\", \"-c\", \"exit 3\"]\nrestart = \"never\"\n",
                                         a, err))
        << err;
    std::string out;
    bool found = rig::wait_until([&] {
        rig::result r = rig::run({"journalctl", "--no-pager", "-o", "export", "MESSAGE_ID=8bdbda847843467eb1e09f7b29b43757",
                                  "RUNVIEW_SERVICE=" + name});
        out = r.out;
        return out.find("RUNVIEW_EXIT_STATUS=3") != std::string::npos;
    });
    rig::stop_agent(a);
    ASSERT_TRUE(found) << out;
    EXPECT_NE(out.find("PRIORITY=4"), std::string::npos) << out;
    EXPECT_NE(out.find("SYSLOG_IDENTIFIER=rvagent"), std::string::npos) << out;
    EXPECT_NE(out.find("RUNVIEW_PID="), std::string::npos) << out;
}

TEST(ShowLoggingTest, EventsOutliveARestartOfTheAgentAndClearLoggingEmptiesThem) {
    rig::temp_dir dir("rvevents-logging");
    rig::agent_process a;
    std::string err;
    std::string toml = "[events]\ndestination = \"none\"\n" + std::string(SERVICES);
    ASSERT_TRUE(evtest::start_agent_with(dir.path, toml, a, err)) << err;
    ASSERT_TRUE(rig::wait_until([&] { return rig::count_of(rvsh(a.socket, "show logging"), "service-exited") == 2; }))
        << rvsh(a.socket, "show logging");
    ASSERT_EQ(rig::stop_agent(a), 0);
    // Started again without the services that end.
    std::ofstream(a.config) << "[events]\ndestination = \"none\"\n[[service]]\nname = \"idle\"\ncommand = [\"sleep\", \"1000\"]\n";
    ASSERT_TRUE(rig::start_agent(a, err)) << err;
    std::string out = rvsh(a.socket, "show logging");
    EXPECT_EQ(rig::count_of(out, "service-exited"), 2) << "kept in the store\n" << out;
    EXPECT_NE(out.find("exited with status 3  [service=three vdc=1 pid="), std::string::npos) << out;
    EXPECT_NE(out.find("killed by SIGSEGV  [service=segv"), std::string::npos) << out;
    // Newest last: the second run's starts come after the first run's exits.
    EXPECT_LT(out.find("service-exited"), out.rfind("service-started")) << out;
    out = rvsh(a.socket, "show logging | include SIGSEGV");
    EXPECT_EQ(rig::count_of(out, "\n"), 1) << out;
    EXPECT_EQ(rig::count_of(out, "service-exited"), 1) << out;
    nlohmann::json j = rvsh_json(a.socket, "show logging");
    ASSERT_FALSE(j.is_discarded());
    ASSERT_TRUE(j.contains("logging")) << j.dump();
    bool seen = false;
    for (const nlohmann::json &row : j["logging"]) {
        if (row["kind"] == "service-exited" && row["priority"] == "warning") {
            seen = true;
            EXPECT_NE(row["fields"].get<std::string>().find("status=3"), std::string::npos) << row.dump();
            EXPECT_NE(row["time"].get<std::string>().find(" +"), std::string::npos) << "with its zone: " << row.dump();
        }
    }
    EXPECT_TRUE(seen) << j.dump();

    int rc = -1;
    out = rvsh(a.socket, "clear logging", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(rig::count_of(rvsh(a.socket, "show logging"), "service-exited"), 0);
    ASSERT_EQ(rig::stop_agent(a), 0);
    ASSERT_TRUE(rig::start_agent(a, err)) << err;
    out = rvsh(a.socket, "show logging");
    EXPECT_EQ(rig::count_of(out, "service-exited"), 0) << "cleared in the store too\n" << out;
    EXPECT_EQ(rig::count_of(out, "service-started"), 1) << out;
    rig::stop_agent(a);
}

} // namespace

namespace {

TEST(OperatorEventsTest, AnOperatorsStopAndARefusedOneSayWho) {
    rig::user u;
    std::string why;
    if (!rig::test_user("rvtest1", u, why)) GTEST_SKIP() << why;
    rig::temp_dir dir("rvevents-operator");
    rig::syslog_collector c;
    if (!rig::start_syslog_collector(dir.path, c, why)) GTEST_SKIP() << why;
    rig::agent_process a;
    std::string err;
    ASSERT_TRUE(evtest::start_agent_with(dir.path, evtest::events_to(c) + "[[service]]\nname = \"idle\"\ncommand = [\"sleep\", \"1000\"]\n",
                                         a, err))
        << err;
    rig::result refused = rig::run_as(u, {rig::rvsh_path(), "--library", rig::runview_library(), "--socket", a.socket, "-c",
                                          "stop service idle"});
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    int rc = -1;
    std::string out = evtest::rvsh(a.socket, "stop service idle", &rc);
    EXPECT_EQ(rc, 0) << out;
    std::string uid = "uid=\"" + std::to_string(u.uid) + "\"";
    ASSERT_TRUE(rig::wait_until([&] {
        return !records_with(c, "access-refused", {uid}).empty() && !records_with(c, "operator-stop", {"uid=\"0\""}).empty();
    })) << rig::read_text(c.out);
    std::vector<std::string> stop = records_with(c, "operator-stop", {"service=\"idle\"", "who=\"uid 0 (pid "});
    EXPECT_EQ(stop.size(), 1u) << rig::read_text(c.out);
    std::vector<std::string> no = records_with(c, "access-refused", {uid, "reason=\"stop of service idle: not root nor of the admin group\""});
    EXPECT_EQ(no.size(), 1u) << rig::read_text(c.out);
    EXPECT_TRUE(records_with(c, "service-exited", {"service=\"idle\""}).empty()) << "an operator's stop is no exit record";
    rig::stop_agent(a);
    rig::stop_syslog_collector(c);
}

} // namespace
