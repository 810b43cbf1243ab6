// The CPU thresholds for real: busy loops on every CPU push the host's total above a rising
// threshold set between what the host does now and what the loops reach; the rising record
// comes within its interval and a second, the falling one after the loops stop, once each.
#include "event_helpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using evtest::records_with;

constexpr int INTERVAL_S = 2;

struct cpu_sample {
    unsigned long long busy = 0, total = 0;
};

cpu_sample read_cpu() {
    cpu_sample s;
    FILE *f = std::fopen("/proc/stat", "r");
    if (f == nullptr) return s;
    unsigned long long v[8] = {};
    if (std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                    &v[7]) == 8) {
        for (unsigned long long x : v) s.total += x;
        s.busy = s.total - v[3] - v[4];
    }
    std::fclose(f);
    return s;
}

// The host's busiest second of the next few, in percent.
int busiest_second(int seconds) {
    int most = 0;
    cpu_sample prev = read_cpu();
    for (int i = 0; i < seconds; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpu_sample now = read_cpu();
        if (now.total > prev.total)
            most = std::max(most, static_cast<int>((now.busy - prev.busy) * 100 / (now.total - prev.total)));
        prev = now;
    }
    return most;
}

std::vector<pid_t> busy_loops(long n) {
    std::vector<pid_t> kids;
    for (long i = 0; i < n; ++i) {
        pid_t p = fork();
        if (p == 0) {
            volatile unsigned long spins = 0;
            for (;;) spins = spins + 1;
        }
        if (p > 0) kids.push_back(p);
    }
    return kids;
}

void stop_loops(std::vector<pid_t> &kids) {
    for (pid_t p : kids) kill(p, SIGKILL);
    for (pid_t p : kids) waitpid(p, nullptr, 0);
    kids.clear();
}

TEST(CpuThresholdTest, RisingWithinItsIntervalAndASecondThenFallingOnceEach) {
    rig::temp_dir dir("rvevents-cpu");
    rig::syslog_collector c;
    std::string why;
    if (!rig::start_syslog_collector(dir.path, c, why)) GTEST_SKIP() << why;
    // A moment quiet enough to leave room between the host's load and the loops' (other work
    // on a shared host comes and goes): up to half a minute to find one.
    int base = 100;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (base > 70 && std::chrono::steady_clock::now() < until) base = busiest_second(3);
    if (base > 70) GTEST_SKIP() << "the host is " << base << "% busy: no room for a threshold between it and the loops";
    // Between the host's own load and the loops' (every CPU busy): rising halfway up, falling
    // halfway between the host's load and rising.
    int rising = (base + 100) / 2 + 5;
    int falling = (base + rising) / 2;
    rig::agent_process a;
    std::string err;
    std::string more = "cpu_rising_percent = " + std::to_string(rising) + "\ncpu_falling_percent = " +
                       std::to_string(falling) + "\ncpu_interval_s = " + std::to_string(INTERVAL_S) + "\n";
    ASSERT_TRUE(evtest::start_agent_with(dir.path, evtest::events_to(c, more), a, err)) << err;
    // A quiet start: nothing rose before the loops.
    std::this_thread::sleep_for(std::chrono::seconds(INTERVAL_S + 1));
    ASSERT_TRUE(rig::collected(c, "cpu-rising").empty()) << "base " << base << "% rising " << rising << "%\n"
                                                         << rig::read_text(c.out);
    int64_t started_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<pid_t> loops = busy_loops(sysconf(_SC_NPROCESSORS_ONLN));
    bool rose = rig::wait_until([&] { return !rig::collected(c, "cpu-rising").empty(); }, std::chrono::seconds(30));
    stop_loops(loops);
    ASSERT_TRUE(rose) << "base " << base << "% rising " << rising << "%\n" << rig::read_text(c.out);
    std::vector<std::string> up = rig::collected(c, "cpu-rising");
    int64_t took_us = evtest::record_time_us(up[0]) - started_us;
    EXPECT_LE(took_us, (INTERVAL_S + 1) * 1000000) << up[0];
    EXPECT_EQ(records_with(c, "cpu-rising", {"threshold=\"" + std::to_string(rising) + "\""}).size(), 1u) << up[0];
    bool fell = rig::wait_until([&] { return !rig::collected(c, "cpu-falling").empty(); }, std::chrono::seconds(30));
    ASSERT_TRUE(fell) << rig::read_text(c.out);
    // Once each: nothing more after two more intervals.
    std::this_thread::sleep_for(std::chrono::seconds(2 * INTERVAL_S));
    EXPECT_EQ(rig::collected(c, "cpu-rising").size(), 1u) << rig::read_text(c.out);
    EXPECT_EQ(rig::collected(c, "cpu-falling").size(), 1u) << rig::read_text(c.out);
    EXPECT_EQ(records_with(c, "cpu-falling", {"threshold=\"" + std::to_string(falling) + "\""}).size(), 1u);
    rig::stop_agent(a);
    rig::stop_syslog_collector(c);
}

} // namespace
