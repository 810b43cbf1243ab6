// Figures as rvsh shows them with a running rvagent, against the clock and /proc: the minute
// graph across a stop of the agent, the loads of /proc/loadavg, the two memory tables of one
// process, and what the exit log's JSON says of how each process ended.
#include "process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using nlohmann::json;

class AgentFigures : public testing::Test {
  public:
    void SetUp() override {
#ifndef RVSH_HAVE_AGENT
        GTEST_SKIP() << "the agent library is not built";
#endif
        if (rig::rvagent_path().empty()) GTEST_SKIP() << "rvagent is not built";
        agent = rig::agent_in(dir.path);
    }
    void TearDown() override { rig::stop_agent(agent); }

    void start(const std::string &config) {
        std::ofstream(agent.config) << config;
        std::string err;
        ASSERT_TRUE(rig::start_agent(agent, err)) << err;
    }
    shtest::result sh(const std::string &line) {
        return shtest::run({shtest::rvsh_path(), "--library", shtest::real_library(), "--socket", agent.socket,
                            "-c", line},
                           {}, "", std::chrono::seconds(120));
    }

    shtest::temp_dir dir;
    rig::agent_process agent;
};

int64_t minute_now() { return static_cast<int64_t>(std::time(nullptr)) / 60; }

// The columns of the minute graph that show anything (a digit or a mark in its rows 0 to 12),
// and the minute (since the epoch) at which rvsh drew it; false when the minute turned while it
// did, or the graph is not there.
bool minute_columns(AgentFigures &f, std::set<int> &shown, int64_t &minute) {
    int64_t before = minute_now();
    shtest::result r = f.sh("show processes cpu history");
    minute = minute_now();
    if (r.status != 0 || minute != before) return false;
    std::vector<std::string> ls = shtest::lines(r.out);
    size_t title = 0;
    while (title < ls.size() && ls[title].find("CPU% per minute (last 60 minutes)") == std::string::npos) ++title;
    if (title == ls.size() || title < 16) return false;
    shown.clear();
    for (size_t row = title - 16; row < title - 3; ++row) {
        for (int c = 0; c < 60; ++c) {
            if (ls[row].size() > static_cast<size_t>(c + 4) && ls[row][c + 4] != ' ') shown.insert(c);
        }
    }
    return true;
}

// Waits until the second of the minute is within [from, to], so that no minute turns, and no
// sampler tick is missing, around what the test reads.
bool at_second_of_minute(int from, int to, std::chrono::seconds timeout = std::chrono::seconds(75)) {
    return rig::wait_until([&] {
        int s = static_cast<int>(std::time(nullptr) % 60);
        return s >= from && s <= to;
    }, timeout);
}

// A child that keeps one CPU busy, so that every minute has something to show.
struct spinner {
    pid_t pid = fork();
    spinner() {
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) {
            }
        }
    }
    ~spinner() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

std::string columns_text(const std::set<int> &s) {
    std::string out;
    for (int c : s) out += std::to_string(c) + " ";
    return out;
}

TEST_F(AgentFigures, MinuteGraphKeepsTheGapOfAStoppedAgentAtItsColumns) {
    spinner busy;
    // Started early enough in its minute for its sampler to see some of it on a loaded host,
    // where the agent's start and first tick may take seconds.
    ASSERT_TRUE(at_second_of_minute(3, 40));
    start("");
    // The agent runs until a minute it saw is over, and that minute stands in column 0.
    int64_t started = minute_now();
    ASSERT_TRUE(rig::wait_until([&] { return minute_now() > started && at_second_of_minute(3, 50); },
                                std::chrono::seconds(150)));
    std::set<int> shown;
    int64_t read_at = 0;
    ASSERT_TRUE(minute_columns(*this, shown, read_at));
    ASSERT_EQ(shown.count(0), 1u) << columns_text(shown);
    std::set<int64_t> minutes; // the minutes that have figures, since the epoch
    for (int c : shown) minutes.insert(read_at - 1 - c);
    rig::stop_agent(agent);
    ASSERT_EQ(minute_now(), read_at) << "stopped in the minute it was read";
    std::time_t stopped = std::time(nullptr);
    minutes.insert(read_at); // cut short by the stop, it keeps the seconds the agent saw

    // Longer than a minute without the agent; then the minutes kept stand where the clock puts
    // them, the minute of the stop among them, and those the agent did not run are empty.
    ASSERT_TRUE(rig::wait_until([&] { return std::time(nullptr) - stopped >= 65 && at_second_of_minute(3, 50); },
                                std::chrono::seconds(150)));
    start("");
    int64_t now = 0;
    ASSERT_TRUE(minute_columns(*this, shown, now));
    std::set<int> want;
    for (int64_t m : minutes) want.insert(static_cast<int>(now - 1 - m));
    // The columns after the minute of the stop (none when the restart came in the next one) are
    // the minutes without the agent: empty.
    EXPECT_EQ(*want.begin(), static_cast<int>(now - 1 - read_at));
    EXPECT_EQ(shown, want) << "shown: " << columns_text(shown) << " wanted: " << columns_text(want);

    // A minute later everything has moved one column on, and the restarted agent's first minute
    // stands in column 0.
    int64_t restarted = now;
    ASSERT_TRUE(rig::wait_until([&] { return minute_now() > restarted && at_second_of_minute(3, 50); },
                                std::chrono::seconds(150)));
    ASSERT_TRUE(minute_columns(*this, shown, now));
    want = {0};
    for (int64_t m : minutes) want.insert(static_cast<int>(now - 1 - m));
    EXPECT_EQ(shown, want) << "shown: " << columns_text(shown) << " wanted: " << columns_text(want);
}

TEST_F(AgentFigures, LoadsAreWhatProcLoadavgSays) {
    start("");
    // The loads of /proc/loadavg, its first three words.
    auto loads = [] {
        std::string text = shtest::read_file("/proc/loadavg");
        return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
    };
    std::string before, after;
    shtest::result r;
    // The loads change every 5 seconds: a report between two equal readings is compared.
    ASSERT_TRUE(rig::wait_until([&] {
        before = loads();
        r = sh("show system resources");
        after = loads();
        return r.status == 0 && before == after;
    }, std::chrono::seconds(60)));
    std::istringstream in(before);
    std::string l1, l5, l15;
    in >> l1 >> l5 >> l15;
    EXPECT_NE(r.out.find("Load average:   1 minute: " + l1 + "   5 minutes: " + l5 + "   15 minutes: " + l15 + "\n"),
              std::string::npos)
        << before << r.out;
}

TEST_F(AgentFigures, MemoryTableAndPhysicalFormAgreeOnOneProcess) {
    start("[[service]]\nname = \"fig-sleeper\"\ncommand = [\"sleep\", \"600\"]\nuuid = 77\n");
    json mem, phys;
    int64_t pid = 0;
    ASSERT_TRUE(rig::wait_until([&] {
        phys = json::parse(sh("show processes memory physical | json").out, nullptr, false);
        if (phys.is_discarded()) return false;
        for (const json &x : phys["processes_memory_physical"]) {
            if (x["process"] == "fig-sleeper") pid = x["pid"].get<int64_t>();
        }
        return pid > 1;
    }));
    mem = json::parse(sh("show processes memory | json").out);
    uint64_t used = 0, rss = 0;
    for (const json &x : mem["processes_memory"]) {
        if (x["pid"] == pid) used = x["mem_used"].get<uint64_t>();
    }
    for (const json &x : phys["processes_memory_physical"]) {
        if (x["pid"] == pid) rss = x["rss"].get<uint64_t>();
    }
    std::string status = shtest::read_file("/proc/" + std::to_string(pid) + "/status");
    uint64_t vm_rss = std::strtoull(status.c_str() + status.find("VmRSS:") + 6, nullptr, 10);
    EXPECT_GT(used, 0u);
    EXPECT_EQ(used, rss) << "MemUsed and RSS of pid " << pid;
    EXPECT_EQ(used, vm_rss);
}

// The exit log's JSON: the library's seven fields of each row, then the three the shell joins
// from the agent (how the process ended, the time with its offset); the text is the library's
// row format alone, in both listings.
TEST_F(AgentFigures, ExitLogJsonCarriesStatusSignalAndAZonedTime) {
    start("[[service]]\nname = \"fig-exit3\"\ncommand = \"exit 3\"\nrestart = \"never\"\n\n"
          "[[service]]\nname = \"fig-segv\"\ncommand = \"kill -SEGV $$\"\nrestart = \"never\"\n");
    for (const char *listing : {"show processes log", "show processes log vdc-all"}) {
        SCOPED_TRACE(listing);
        nlohmann::ordered_json doc; // the keys in the document's order
        ASSERT_TRUE(rig::wait_until([&] {
            doc = nlohmann::ordered_json::parse(sh(std::string(listing) + " | json").out, nullptr, false);
            return !doc.is_discarded() && doc["process_log"].size() >= 2;
        }));
        shtest::result text = sh(listing);
        ASSERT_EQ(text.status, 0) << text.err;
        std::string want = "VDC Process          PID     Normal-exit  Stack  Core   Log-create-time\n"
                           "--- ---------------  ------  -----------  -----  -----  ---------------\n";
        std::set<std::string> names;
        for (const nlohmann::ordered_json &x : doc["process_log"]) {
            SCOPED_TRACE(x.dump());
            std::vector<std::string> keys;
            for (auto it = x.begin(); it != x.end(); ++it) keys.push_back(it.key());
            EXPECT_EQ(keys, (std::vector<std::string>{"vdc", "process", "pid", "normal_exit", "stack", "core",
                                                       "log_create_time", "exit_status", "signal",
                                                       "log_create_time_rfc3339"}));
            std::string name = x["process"];
            names.insert(name);
            bool segv = name == "fig-segv";
            EXPECT_EQ(x["exit_status"], segv ? 128 + SIGSEGV : 3);
            EXPECT_EQ(x["signal"], segv ? SIGSEGV : 0);
            EXPECT_EQ(x["normal_exit"], "N");
            // The same moment as the text field, with the zone's offset.
            std::string zoned = x["log_create_time_rfc3339"];
            ASSERT_EQ(zoned.size(), 25u) << zoned;
            std::tm parts{};
            ASSERT_NE(strptime(zoned.c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr);
            parts.tm_isdst = -1;
            std::time_t t = std::mktime(&parts);
            char ctime_text[32];
            EXPECT_EQ(std::string(ctime_r(&t, ctime_text)).substr(0, 24), x["log_create_time"]);
            char offset[8];
            std::strftime(offset, sizeof offset, "%z", std::localtime(&t));
            EXPECT_EQ(zoned.substr(19), std::string(offset).insert(3, ":"));
            // The row as the library's format writes it from the seven fields.
            char row[256];
            std::snprintf(row, sizeof row, "%3s %-15s  %-6s  %11s  %5s  %5s %s\n", x["vdc"].dump().c_str(),
                          name.c_str(), x["pid"].dump().c_str(), std::string(x["normal_exit"]).c_str(),
                          std::string(x["stack"]).c_str(), std::string(x["core"]).c_str(),
                          std::string(x["log_create_time"]).c_str());
            want += row;
        }
        EXPECT_EQ(names, (std::set<std::string>{"fig-exit3", "fig-segv"}));
        EXPECT_EQ(text.out, want);
    }
}

} // namespace
