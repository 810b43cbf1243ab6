// The exit log agrees with itself: memory (what the shell is shown), the store and the log
// files, while clears race with exits, when the agent is killed at any moment, and across
// restarts; no id is used twice.
#include "harness.h"

#include <runview/rv_errors.h>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

// A service that ends as soon as it starts, restarted at once: exits as fast as the agent can
// make them.
std::string churn(uint32_t max_restarts) {
    return "[[service]]\nname = \"churn\"\ncommand = [\"true\"]\nrestart = \"always\"\n"
           "restart_delay_ms = 0\nmax_restarts = " +
           std::to_string(max_restarts) + "\n";
}

int clear_all() {
    std::vector<uint8_t> req = it::info_request(0, 0, 6, 0);
    return it::exchange(3621, REQ_CLEAR, req.data(), 80).rc;
}

// The "ended" lines of the agent's log: entry text -> pid; a text that came twice is counted in
// reused.
struct reported {
    std::map<std::string, int32_t> pid_of;
    size_t lines = 0, reused = 0;
};
reported read_reports(const std::string &log) {
    reported r;
    std::istringstream in(rig::read_text(log));
    for (std::string text; std::getline(in, text);) {
        // "... service NAME (pid P) ended: HOW; exit-log entry TEXT"
        size_t pid_at = text.find(" (pid "), ended = text.find(") ended: "),
               entry = text.rfind("; exit-log entry ");
        if (pid_at == std::string::npos || ended == std::string::npos || entry == std::string::npos) continue;
        ++r.lines;
        int32_t pid = std::atoi(text.c_str() + pid_at + 6);
        r.reused += !r.pid_of.emplace(text.substr(entry + 17), pid).second;
    }
    return r;
}

void expect_same(const std::vector<it::log_row> &a, const std::vector<it::log_row> &b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].text, b[i].text);
        EXPECT_EQ(a[i].pid, b[i].pid);
        EXPECT_EQ(a[i].path, b[i].path);
    }
}

TEST(ExitLogConsistencyTest, ClearsRacingWithExitsLeaveNoStrayEntryNorFile) {
    rig::temp_dir dir{"rvagent-race"};
    rig::agent_process agent;
    // Trimming to 50 entries races with the clears as well.
    ASSERT_TRUE(it::start_agent(dir, "[agent]\nmax_exit_log = 50\n" + it::admin_group_line() + churn(2000), agent))
        << rig::read_text(dir.path + "/agent.log");
    // Thousands of clears from four clients while the exits come. Every exit is stored before
    // its line is logged: after the 2001st line nothing changes.
    std::atomic<bool> stop{false};
    std::atomic<size_t> rounds{0}, failed{0};
    std::vector<std::thread> clearers;
    for (int i = 0; i < 4; ++i) {
        clearers.emplace_back([&] {
            while (!stop) {
                failed += clear_all() != 0;
                ++rounds;
            }
        });
    }
    bool all_reported = rig::wait_until(
        [&] { return rounds >= 2000 && read_reports(agent.log).lines >= 2001; }, std::chrono::seconds(120));
    stop = true;
    for (std::thread &t : clearers) t.join();
    ASSERT_TRUE(all_reported) << rounds << " clears; " << rig::read_text(agent.log).substr(0, 2000);
    EXPECT_EQ(failed, 0u);
    std::vector<it::log_row> shown = it::page_log(5, 0);
    rig::stop_agent(agent);

    // What the store keeps is what was shown, and every entry has its file, and nothing else is
    // in the folder.
    ASSERT_TRUE(it::start_agent(dir, "[agent]\nmax_exit_log = 50\n", agent));
    std::vector<it::log_row> kept = it::page_log(5, 0);
    expect_same(kept, shown);
    std::set<std::string> names;
    for (const it::log_row &r : kept) {
        EXPECT_NE(rig::read_text(r.path).find("PID: " + std::to_string(r.pid) + "\n"), std::string::npos)
            << r.path;
        names.insert(it::base_name(r.path));
    }
    EXPECT_EQ(it::folder_names(agent.state + "/logs"), names);
    rig::stop_agent(agent);
}

TEST(ExitLogConsistencyTest, AKilledAgentLosesNoReportedExitAndUsesNoIdTwice) {
    rig::temp_dir dir{"rvagent-kill"};
    rig::agent_process agent;
    const std::string config = churn(0);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        size_t before = read_reports(dir.path + "/agent.log").lines;
        ASSERT_TRUE(it::start_agent(dir, config, agent)) << rig::read_text(dir.path + "/agent.log");
        ASSERT_TRUE(rig::wait_until([&] { return read_reports(agent.log).lines >= before + 20; }));
        rig::kill_agent(agent); // at whatever moment it is in
    }
    reported all = read_reports(dir.path + "/agent.log");
    EXPECT_EQ(all.reused, 0u) << "an id was used twice";

    ASSERT_TRUE(it::start_agent(dir, "", agent));
    std::map<std::string, it::log_row> kept;
    for (const it::log_row &r : it::page_log(5, 0)) kept.emplace(r.text, r);
    for (const auto &[text, pid] : all.pid_of) {
        SCOPED_TRACE(text);
        auto it = kept.find(text);
        ASSERT_NE(it, kept.end()) << "reported, then lost";
        EXPECT_EQ(it->second.pid, pid);
        std::string file = rig::read_text(it->second.path);
        EXPECT_NE(file.find("PID: " + std::to_string(pid) + "\n"), std::string::npos) << "its own file";
    }
    std::set<std::string> names;
    for (const auto &[text, row] : kept) names.insert(it::base_name(row.path));
    EXPECT_EQ(it::folder_names(agent.state + "/logs"), names) << "no file without its entry";
    rig::stop_agent(agent);
}

TEST(ExitLogConsistencyTest, TheIdsOfClearedEntriesAreNotUsedAgain) {
    rig::temp_dir dir{"rvagent-ids"};
    rig::agent_process agent;
    const std::string config = "[agent]\n" + it::admin_group_line() +
                               "[[service]]\nname = \"once\"\ncommand = [\"false\"]\nrestart = \"never\"\n";
    std::vector<it::log_row> rows;
    uint64_t last = 0;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(it::start_agent(dir, config, agent));
        ASSERT_TRUE(rig::wait_until([&] { return !(rows = it::page_log(5, 0)).empty(); }));
        ASSERT_EQ(rows.size(), 1u);
        uint64_t id = std::stoull(rows[0].text.substr(0, rows[0].text.find('_')), nullptr, 16);
        EXPECT_GT(id, last);
        last = id;
        ASSERT_EQ(clear_all(), 0); // the newest entry gone, then the agent killed
        rig::kill_agent(agent);
    }
}

// While the store cannot be written (another connection holds its write lock, as a full disk
// or a broken file would fail it), a clear is refused with nothing cleared, an exit is shown but
// reported as not kept, and after a restart nothing unstored comes back, nor its file.
TEST(ExitLogConsistencyTest, AStoreThatCannotBeWrittenChangesNothingSilently) {
    rig::temp_dir dir{"rvagent-busy"};
    rig::agent_process agent;
    ASSERT_TRUE(it::start_agent(dir, "[agent]\n" + it::admin_group_line() + "[[service]]\nname = \"first\"\ncommand = [\"false\"]\nrestart = \"never\"\n"
                                     "[[service]]\nname = \"second\"\ncommand = [\"sleep\", \"3600\"]\n"
                                     "restart = \"never\"\n",
                                agent));
    std::vector<it::log_row> rows;
    ASSERT_TRUE(rig::wait_until([&] { return (rows = it::page_log(5, 0)).size() == 1; }));
    const it::log_row first = rows[0];
    int32_t second = get_service_pid("second", 0);
    ASSERT_GT(second, 1);

    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((agent.state + "/rvagent.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(clear_all(), RVE_STORE_FAILED);
    ASSERT_EQ(it::page_log(5, 0).size(), 1u) << "nothing cleared";
    EXPECT_NE(rig::read_text(first.path), "");

    kill(second, SIGKILL);
    ASSERT_TRUE(rig::wait_until([&] { return read_reports(agent.log).lines == 2; }));
    rows = it::page_log(5, 0);
    ASSERT_EQ(rows.size(), 2u) << "shown while the agent runs";
    std::string log = rig::read_text(agent.log);
    size_t not_kept = log.find("(the store: database is locked): exit-log entry " + rows[1].text +
                               " and those after it are shown but kept only in memory");
    size_t ended = log.find("service second (pid " + std::to_string(second) + ") ended");
    ASSERT_NE(not_kept, std::string::npos) << log;
    EXPECT_LT(not_kept, ended) << "reported after the store was tried";
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    rig::stop_agent(agent);

    ASSERT_TRUE(it::start_agent(dir, "", agent));
    rows = it::page_log(5, 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, first.text);
    EXPECT_EQ(it::folder_names(agent.state + "/logs"), std::set<std::string>{it::base_name(first.path)});
    rig::stop_agent(agent);
}

} // namespace
