// Services that fork and exit as fast as they are restarted, hundreds of times a second: the
// exit log stays at its limit in memory, in the store and in the log folder (each file pruned
// with its entry), and the agent's memory, threads and descriptors do not grow with the exits.
#include "harness.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A number of /proc/PID/status ("VmRSS", "Threads"), 0 when it cannot be read.
long status_number(pid_t pid, const std::string &key) {
    std::istringstream in(rig::read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stol(line.substr(key.size() + 1));
    }
    return 0;
}

// The "ended" lines of the agent's log so far.
size_t exits_logged(const std::string &log) {
    size_t n = 0;
    for (size_t at = log.find(") ended: "); at != std::string::npos; at = log.find(") ended: ", at + 1)) ++n;
    return n;
}

TEST(ExitStormTest, ExitsAtAHighRateKeepTheLogAtItsLimitAndTheAgentFromGrowing) {
    rig::temp_dir dir{"rvagent-storm"};
    const size_t LIMIT = 50;
    std::string config = "[agent]\nmax_exit_log = " + std::to_string(LIMIT) + "\n";
    for (int i = 0; i < 4; ++i) {
        // Each run forks two children that outlive it for a moment, and fails at once.
        config += "[[service]]\nname = \"storm" + std::to_string(i) +
                  "\"\ncommand = \"sleep 0.05 & sleep 0.05 & exit 1\"\nrestart = \"always\"\nrestart_delay_ms = 0\n";
    }
    rig::agent_process agent;
    ASSERT_TRUE(it::start_agent(dir, config, agent));
    auto exits = [&] { return exits_logged(rig::read_text(agent.log)); };
    ASSERT_TRUE(rig::wait_until([&] { return exits() >= 300; }, 60s)) << exits() << " exits";
    const long rss_warm = status_number(agent.pid, "VmRSS");
    const size_t fds_warm = it::folder_names("/proc/" + std::to_string(agent.pid) + "/fd").size();
    const long threads_warm = status_number(agent.pid, "Threads");
    auto since = std::chrono::steady_clock::now();
    const size_t at_warm = exits();
    ASSERT_TRUE(rig::wait_until([&] { return exits() >= at_warm + 2000; }, 150s)) << exits() << " exits";
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    std::printf("%zu exits in %.1f s (%.0f a second)\n", exits() - at_warm, seconds, (exits() - at_warm) / seconds);

    // Paging the log takes a while, and the exits meanwhile come in at its end.
    const size_t at_paging = exits();
    std::vector<it::log_row> rows = it::page_log(5, 0);
    EXPECT_LE(rows.size(), LIMIT + 4 + (exits() - at_paging)) << "(an exit a service may be stored, not yet logged)";
    EXPECT_GE(rows.size(), LIMIT - 4) << "no more than one exit a service in flight";
    // The folder holds the files of the entries shown, and of those an exit on its way has
    // written just before its entry is stored and its oldest one's file removed.
    std::set<std::string> files = it::folder_names(agent.state + "/logs");
    EXPECT_LE(files.size(), LIMIT + 8);
    const long rss = status_number(agent.pid, "VmRSS");
    const size_t fds = it::folder_names("/proc/" + std::to_string(agent.pid) + "/fd").size();
    const long threads = status_number(agent.pid, "Threads");
    std::printf("agent: VmRSS %ld -> %ld kB, threads %ld -> %ld, descriptors %zu -> %zu\n", rss_warm, rss,
                threads_warm, threads, fds_warm, fds);
#ifndef __SANITIZE_ADDRESS__
    // (The address sanitizer's quarantine keeps up to 256 MiB of what was freed.)
    EXPECT_LT(rss, rss_warm + 8 * 1024) << "kB: 2,000 more exits grow the agent";
#endif
    EXPECT_LE(threads, threads_warm + 2);
    EXPECT_LE(fds, fds_warm + 16) << "descriptors";

    // Stopped and started again: the store kept the limit, and every file left has its entry.
    EXPECT_EQ(rig::stop_agent(agent), 0);
    ASSERT_TRUE(it::start_agent(dir, "[agent]\nmax_exit_log = " + std::to_string(LIMIT) + "\n", agent));
    rows = it::page_log(5, 0);
    EXPECT_LE(rows.size(), LIMIT);
    std::set<std::string> named;
    for (const it::log_row &r : rows) {
        if (!r.path.empty()) named.insert(r.path.substr(r.path.rfind('/') + 1));
    }
    EXPECT_EQ(it::folder_names(agent.state + "/logs"), named) << "every file has its entry, and only those";
    EXPECT_EQ(rig::stop_agent(agent), 0);
}

} // namespace
