// The 1-second shares of a real agent on a crowded or loaded host: a 1-thread and a 4-thread
// busy program, beside 4 busy loops a CPU, or among 20,000 more idle processes. In 10 listings
// every share of the two programs is within 2 points of what /proc gives over the agent's
// window, and none passes 100 % a thread. The test reads /proc itself every 5 ms, each reading
// with its own clock, and with them the run time of the agent's sampler thread: its bursts of
// running are the agent's readings. A listing takes the shares of the last reading before it
// (or of one made while it was asked), whose window began at the reading before; /proc's
// shares over the windows from within the one burst to within the other are what the
// agent's share is held to.
#include "harness.h"

#include "cpu_windows.h"

#include <runview/host_transport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr int64_t MS = 1000000;
constexpr double POINTS = 2.0;
constexpr int FIRST_IDLE = 400;

struct share_case {
    const char *name;
    int loops_per_cpu; // busy loops beside the programs
    int idle;          // idle processes more
};

long read_long(const char *path) {
    std::ifstream f(path);
    long v = -1;
    f >> v;
    return v;
}

// A figure of /proc/meminfo in KiB (-1 when missing).
long meminfo_kb(const char *key) {
    std::ifstream f("/proc/meminfo");
    for (std::string line; std::getline(f, line);) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    }
    return -1;
}

class ShareTest : public ::testing::TestWithParam<share_case> {};

TEST_P(ShareTest, EveryShareIsWithinTwoPointsOfProcOverItsWindowAndNonePassesItsThreads) {
    const share_case &c = GetParam();
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<pid_t> idle, loops;
    struct stop_all {
        std::vector<pid_t> &a, &b;
        ~stop_all() {
            rig::stop_sleepers(a);
            rig::stop_sleepers(b);
        }
    } stop{idle, loops};
    if (c.idle > 0) {
        // Room for them: pids, tasks and the user's process limit.
        long tasks = static_cast<long>(rig::host_process_count());
        long pid_max = read_long("/proc/sys/kernel/pid_max"), threads_max = read_long("/proc/sys/kernel/threads-max");
        rlimit r{};
        getrlimit(RLIMIT_NPROC, &r);
        long room = std::min(pid_max, threads_max) - tasks * 2 - 4096;
        if (room < c.idle) GTEST_SKIP() << "no room for " << c.idle << " more processes (pid_max " << pid_max << ", threads-max " << threads_max << ")";
        if (geteuid() != 0 && r.rlim_cur != RLIM_INFINITY && static_cast<long>(r.rlim_cur) < tasks + c.idle + 4096)
            GTEST_SKIP() << "RLIMIT_NPROC " << r.rlim_cur << " leaves no room for " << c.idle << " more processes";
        // And memory: each child costs a copy of this process's page tables (some KiB, about
        // a MiB under the sanitizers), measured on the first few hundred.
        long tables_before = meminfo_kb("PageTables:");
        idle = rig::start_sleepers(FIRST_IDLE);
        long each_kb = std::max(8L, (meminfo_kb("PageTables:") - tables_before) / FIRST_IDLE + 8);
        long need_kb = each_kb * (c.idle - FIRST_IDLE), available_kb = meminfo_kb("MemAvailable:");
        if (need_kb > available_kb / 2)
            GTEST_SKIP() << "no memory for " << c.idle << " more processes: " << each_kb << " KiB each, "
                         << available_kb / 1024 << " MiB available";
        std::vector<pid_t> more = rig::start_sleepers(c.idle - FIRST_IDLE);
        idle.insert(idle.end(), more.begin(), more.end());
        ASSERT_EQ(idle.size(), static_cast<size_t>(c.idle)) << "could not fork them all";
    }
    // The two programs next to each other, then the load.
    std::vector<pid_t> one = rig::start_busy(1, 1), four = rig::start_busy(1, 4);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(four.size(), 1u);
    loops.push_back(one[0]);
    loops.push_back(four[0]);
    std::vector<pid_t> load = rig::start_busy(static_cast<int>(cpus) * c.loops_per_cpu);
    loops.insert(loops.end(), load.begin(), load.end());
    const std::vector<pid_t> programs{std::min(one[0], four[0]), std::max(one[0], four[0])};
    const double threads[2] = {programs[0] == one[0] ? 1.0 : 4.0, programs[0] == one[0] ? 4.0 : 1.0};

    rig::temp_dir dir{"rvagent-share"};
    rig::agent_process agent;
    ASSERT_TRUE(it::start_agent(dir, "", agent));
    rvp::transport_set_deadline_ms(60000); // a loaded host answers late; this is about the figures
    pid_t sampler = 0;
    ASSERT_TRUE(rig::wait_until([&] { return (sampler = rig::thread_named(agent.pid, "rvagent-sampler")) != 0; }));
    rig::cpu_recorder proc(programs, agent.pid, sampler);
    // Until every thread runs, the sampler has a window of them and /proc's readings have
    // seen some of the agent's.
    ASSERT_TRUE(rig::wait_until([&] { return it::stat_field(four[0], 20) == "4"; }));
    ASSERT_TRUE(rig::wait_until([&] {
        std::vector<double> s = rig::listing_shares(programs);
        return s[0] > 0 && s[1] > 0 && proc.bursts(rig::READING_GAP_NS).size() >= 3;
    }, 60s));

    for (int listing = 0; listing < 10; ++listing) {
        SCOPED_TRACE("listing " + std::to_string(listing));
        int64_t asked = rig::boot_ns();
        std::vector<double> shares = rig::listing_shares(programs);
        int64_t answered = rig::boot_ns();
        // /proc's readings until a reading that began during the listing has ended.
        ASSERT_TRUE(rig::wait_until([&] { return !proc.taken().empty() && proc.taken().back().at_ns > answered + 400 * MS; }));
        for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(std::to_string(static_cast<int>(threads[i])) + "-thread program");
            ASSERT_GE(shares[i], 0.0) << "no row of pid " << programs[i];
            EXPECT_LE(shares[i], 100.0 * threads[i]);
            rig::share_judgement j = rig::judge_share(proc, i, shares[i], asked, answered);
            ASSERT_GT(j.windows, 0u) << "/proc could not be read often enough";
            EXPECT_LE(j.error, POINTS) << "the agent says " << shares[i] << ", /proc gives " << j.ranges;
            std::printf("%s: %d-thread %.2f, /proc %s\n", c.name, static_cast<int>(threads[i]), shares[i], j.ranges.c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(170 * listing % 700)); // listings at any phase of the sampler's second
    }
    rvp::transport_set_deadline_ms(0);
    EXPECT_EQ(rig::stop_agent(agent), 0);
}

INSTANTIATE_TEST_SUITE_P(Host, ShareTest,
                         ::testing::Values(share_case{"4 busy loops a CPU", 4, 0}, share_case{"20,000 idle processes more", 0, 20000}),
                         [](const ::testing::TestParamInfo<share_case> &i) {
                             return i.param.idle > 0 ? std::string("CrowdedHost") : std::string("LoadedHost");
                         });

} // namespace
