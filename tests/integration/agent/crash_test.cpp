// The agent killed at random moments while its services exit, fork, leave daemons behind and
// ignore SIGTERM: every time the store stays intact, nothing it showed is lost, no log file is
// left without its entry, it starts again cleanly, and the services' whole process trees die
// with it: never two copies of one service, no orphan left.
#include "harness.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

// The processes the services wrote down (in pids_file) that still run one of commands (a
// command line, as /proc/PID/cmdline has it): how many run each.
std::map<std::string, int> count_commands(const std::string &pids_file, const std::set<std::string> &commands) {
    std::map<std::string, int> n;
    std::set<std::string> pids;
    std::istringstream in(rig::read_text(pids_file));
    for (std::string pid; std::getline(in, pid);) pids.insert(pid);
    for (const std::string &pid : pids) {
        std::string cmdline = rig::read_text("/proc/" + pid + "/cmdline");
        if (commands.count(cmdline) != 0) ++n[cmdline];
    }
    return n;
}

// Kills whatever of those is left when the test ends, however it ends: a failing run leaves no
// process behind.
struct leftover_guard {
    std::string pids_file;
    std::set<std::string> commands;
    ~leftover_guard() {
        std::istringstream in(rig::read_text(pids_file));
        for (std::string pid; std::getline(in, pid);) {
            if (commands.count(rig::read_text("/proc/" + pid + "/cmdline")) != 0) kill(std::stoi(pid), SIGKILL);
        }
    }
};

std::string cmdline_of(const std::vector<std::string> &argv) {
    std::string s;
    for (const std::string &a : argv) s += a + '\0';
    return s;
}

std::string integrity(const std::string &db_path) {
    sqlite3 *db = nullptr;
    std::string out = "cannot open";
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 30000); // the agent may hold the store a while on a busy machine
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            out = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        } else {
            out = sqlite3_errmsg(db);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

TEST(CrashTest, AKilledAgentLosesNothingItShowedAndItsServicesDieWithIt) {
    rig::temp_dir dir{"rvagent-crash"};
    // Sleeps no other process runs: this test's own.
    const std::string mark = std::to_string(900000 + getpid() % 90000);
    const std::string leftover = mark + "1", daemon = mark + "2", stubborn = mark + "3";
    const std::set<std::string> ours = {cmdline_of({"sleep", leftover}), cmdline_of({"sleep", daemon}),
                                        cmdline_of({"sleep", stubborn})};
    // Each of those writes its pid down, then becomes the sleep.
    const std::string pids = dir.file("pids");
    leftover_guard guard{pids, ours};
    auto sleep_cmd = [&pids](const std::string &n) {
        return "sh -c 'echo $$ >> " + pids + "; exec sleep " + n + "'";
    };
    const std::string config =
        "[agent]\nmax_exit_log = 0\n"
        // Exits as fast as the restart delay lets it.
        "[[service]]\nname = \"quick\"\ncommand = [\"false\"]\nrestart = \"always\"\nrestart_delay_ms = 20\n"
        // Leaves a child that ignores SIGTERM behind in its group when it ends.
        "[[service]]\nname = \"forker\"\ncommand = \"trap '' TERM; " + sleep_cmd(leftover) +
        " & sleep 0.2; exit 2\"\nrestart = \"always\"\nrestart_delay_ms = 50\n"
        // Leaves a daemon behind in a session of its own.
        "[[service]]\nname = \"daemon\"\ncommand = \"setsid " + sleep_cmd(daemon) +
        " & sleep 0.3; exit 3\"\nrestart = \"always\"\nrestart_delay_ms = 50\n"
        // Runs until killed and ignores SIGTERM.
        "[[service]]\nname = \"stubborn\"\ncommand = \"trap '' TERM; " + sleep_cmd(stubborn) + "; true\"\n"
        "restart = \"always\"\nrestart_delay_ms = 50\n";

    std::mt19937 rnd(static_cast<unsigned>(getpid()));
    std::map<std::string, int32_t> shown; // every entry the shell was shown: text -> pid
    rig::agent_process agent;
    const int ROUNDS = 100;
    const size_t EXITS_A_RUN = 2; // seen before each kill of an agent that came up
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        size_t log_before = rig::read_text(dir.path + "/agent.log").size();
        if (round % 4 == 3) {
            // Killed while it starts: taking its locks, opening the store, starting services.
            agent = rig::agent_in(dir.path);
            agent.pid = rig::spawn({rig::rvagent_path(), "--socket", agent.socket, "--config", agent.config,
                                    "--state-dir", agent.state},
                                   agent.log, SIGKILL);
            ASSERT_GT(agent.pid, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(rnd() % 40)); // a random moment to strike
        } else {
            ASSERT_TRUE(it::start_agent(dir, config, agent)) << rig::read_text(agent.log).substr(log_before);
            std::string log = rig::read_text(agent.log).substr(log_before);
            EXPECT_EQ(log.find("starting the services anyway"), std::string::npos) << log;
            EXPECT_EQ(integrity(agent.state + "/rvagent.db"), "ok");

            // Nothing it showed before a kill is lost.
            std::map<std::string, it::log_row> listed;
            for (const it::log_row &r : it::page_log(5, 0)) listed.emplace(r.text, r);
            for (const auto &[text, pid] : shown) {
                auto at = listed.find(text);
                ASSERT_NE(at, listed.end()) << text << ": shown, then lost";
                EXPECT_EQ(at->second.pid, pid) << text;
            }
            // No file without its entry: a file is written just before its entry is stored, so
            // a file seen now has its entry at the latest a moment later.
            std::set<std::string> files = it::folder_names(agent.state + "/logs");
            EXPECT_TRUE(rig::wait_until([&] {
                std::set<std::string> named;
                for (const it::log_row &r : it::page_log(5, 0)) named.insert(it::base_name(r.path));
                for (const std::string &f : files) {
                    if (named.count(f) == 0 && it::folder_names(agent.state + "/logs").count(f) != 0) return false;
                }
                return true;
            })) << "a log file without its entry";

            // Never two copies: the last agent's services were gone before these started.
            for (const auto &[cmd, n] : count_commands(pids, ours)) EXPECT_LE(n, 1) << cmd;

            // Its services exit and are logged all along: two of this run's exits at least,
            // however slow the machine, then a kill at a random moment.
            EXPECT_TRUE(rig::wait_until([&] { return it::page_log(5, 0).size() >= listed.size() + EXITS_A_RUN; }))
                << "no exits logged";
            std::this_thread::sleep_for(std::chrono::milliseconds(rnd() % 120));
            for (const it::log_row &r : it::page_log(5, 0)) shown.emplace(r.text, r.pid);
            std::this_thread::sleep_for(std::chrono::milliseconds(rnd() % 80));
        }
        rig::kill_agent(agent);
        // The whole trees die with the agent. Every other round the next agent starts at once:
        // it starts no service before the last of these is gone (never two copies, checked
        // above); the other rounds wait here for them all to go.
        if (round % 2 == 0) {
            EXPECT_TRUE(rig::wait_until([&] { return count_commands(pids, ours).empty(); }))
                << "a service's process outlived the agent";
        }
    }

    // The last run stops cleanly, with nothing of its services left either.
    ASSERT_TRUE(it::start_agent(dir, config, agent));
    EXPECT_EQ(rig::stop_agent(agent), 0);
    EXPECT_TRUE(count_commands(pids, ours).empty());
    ASSERT_TRUE(it::start_agent(dir, "", agent));
    std::set<std::string> named;
    std::map<std::string, it::log_row> listed;
    for (const it::log_row &r : it::page_log(5, 0)) {
        listed.emplace(r.text, r);
        named.insert(it::base_name(r.path));
    }
    for (const auto &[text, pid] : shown) EXPECT_EQ(listed.count(text), 1u) << text;
    EXPECT_EQ(it::folder_names(agent.state + "/logs"), named) << "every file has its entry";
    EXPECT_EQ(integrity(agent.state + "/rvagent.db"), "ok");
    EXPECT_GE(shown.size(), EXITS_A_RUN * size_t(ROUNDS - ROUNDS / 4)) << "exits came and went all along";
    rig::stop_agent(agent);
}

// Every process on the host whose command line is cmdline.
std::vector<pid_t> processes_running(const std::string &cmdline) {
    std::vector<pid_t> out;
    std::istringstream in(rig::run({"sh", "-c", "ls /proc | grep '^[0-9]'"}).out);
    for (std::string pid; std::getline(in, pid);) {
        if (rig::read_text("/proc/" + pid + "/cmdline") == cmdline) out.push_back(std::stoi(pid));
    }
    return out;
}

// A keeper killed with SIGKILL cannot end its service's tree: the agent does, a child that
// left the service's session (setsid) included, through the service's cgroup where the agent's
// is delegated and as the reaper of the orphans where it is not (the cgroup hierarchy hidden).
TEST(CrashTest, AKilledKeeperLeavesNoProcessOfItsService) {
    struct keeper_case {
        const char *what;
        bool cgroup; // the service's own cgroup, else the walk
        std::vector<std::string> wrapper;
    } cases[] = {
        {"as the reaper of the orphans", false, {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                                  "mount -t tmpfs none /sys/fs/cgroup && exec \"$@\"", "sh"}},
        {"through a cgroup where there is one", true, {}}, // last: skipped on a host without
    };
    for (const keeper_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string tag = std::to_string(100000 + getpid() % 50000);
        std::string escaped = cmdline_of({"sleep", tag + "1"}), stays = cmdline_of({"sleep", tag + "2"});
        rig::temp_dir dir("rvagent-keeper-kill");
        rig::agent_process agent = rig::agent_in(dir.path);
        agent.wrapper = c.wrapper;
        std::ofstream(agent.config) << "[[service]]\nname = \"forks\"\ncommand = [\"sh\", \"-c\", \"setsid sleep " + tag +
                                           "1 & sleep " + tag + "2\"]\nrestart = \"never\"\n";
        std::string err;
        ASSERT_TRUE(rig::start_agent(agent, err)) << err;
        struct cleanup {
            std::string a, b;
            ~cleanup() {
                for (const std::string &cmd : {a, b}) {
                    for (pid_t p : processes_running(cmd)) kill(p, SIGKILL);
                }
            }
        } guard{escaped, stays};
        ASSERT_TRUE(rig::wait_until([&] { return !processes_running(escaped).empty() && !processes_running(stays).empty(); }))
            << rig::read_text(agent.log);
        pid_t keeper = -1; // the agent's child that keeps the service
        std::istringstream in(rig::run({"sh", "-c", "ls /proc | grep '^[0-9]'"}).out);
        for (std::string pid; std::getline(in, pid) && keeper < 0;) {
            if (it::stat_field(std::stoi(pid), 4) == std::to_string(agent.pid) &&
                rig::read_text("/proc/" + pid + "/cmdline").find("rvagent-keeper") != std::string::npos)
                keeper = std::stoi(pid);
        }
        ASSERT_GT(keeper, 0) << "no keeper under the agent (pid " << agent.pid << ")";
        bool own_cgroup = rig::read_text("/proc/" + std::to_string(keeper) + "/cgroup").find("/rvagent-" + std::to_string(agent.pid) + "-") != std::string::npos;
        if (c.cgroup && !own_cgroup) GTEST_SKIP() << "no delegated cgroup v2 here: " << rig::read_text("/proc/self/cgroup");
        EXPECT_EQ(own_cgroup, c.cgroup);
        ASSERT_EQ(kill(keeper, SIGKILL), 0);
        EXPECT_TRUE(rig::wait_until([&] { return processes_running(escaped).empty() && processes_running(stays).empty(); }, std::chrono::seconds(20)))
            << "left: " << processes_running(escaped).size() << " escaped, " << processes_running(stays).size()
            << " in the session\n" << rig::read_text(agent.log);
        EXPECT_NE(rig::read_text(agent.log).find("the keeper of service forks"), std::string::npos) << rig::read_text(agent.log);
        if (!c.cgroup) {
            EXPECT_NE(rig::read_text(agent.log).find("the keeper of service forks left behind"), std::string::npos)
                << rig::read_text(agent.log);
        }
        rig::stop_agent(agent);
    }
}

} // namespace
