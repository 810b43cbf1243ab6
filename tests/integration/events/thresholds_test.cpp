// The CPU thresholds for real: busy loops on every CPU the test may use push the host's total
// above a rising threshold set between what the host does now and what the loops reach; the
// rising record comes within its interval and a second, the falling one after the loops stop,
// once each.
#include "event_helpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using evtest::records_with;

constexpr int INTERVAL_S = 2;

struct cpu_sample {
    unsigned long long busy = 0, total = 0;
};

// The host's total (the first line of /proc/stat) and each CPU's, by number.
struct cpu_samples {
    cpu_sample host;
    std::vector<cpu_sample> each;
};

cpu_sample parse_times(const char *fields) {
    cpu_sample s;
    unsigned long long v[8] = {};
    if (std::sscanf(fields, "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                    &v[6], &v[7]) == 8) {
        for (unsigned long long x : v) s.total += x;
        s.busy = s.total - v[3] - v[4];
    }
    return s;
}

cpu_samples read_cpus() {
    cpu_samples s;
    FILE *f = std::fopen("/proc/stat", "r");
    if (f == nullptr) return s;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr && std::strncmp(line, "cpu", 3) == 0) {
        if (line[3] == ' ') {
            s.host = parse_times(line + 4);
            continue;
        }
        unsigned n = 0;
        int used = 0;
        if (std::sscanf(line + 3, "%u%n", &n, &used) != 1) continue;
        if (s.each.size() <= n) s.each.resize(n + 1);
        s.each[n] = parse_times(line + 3 + used);
    }
    std::fclose(f);
    return s;
}

int percent(const cpu_sample &from, const cpu_sample &to) {
    return to.total > from.total ? static_cast<int>((to.busy - from.busy) * 100 / (to.total - from.total)) : 0;
}

// What the host does, and what loops on the CPUs this test may run on could add to it.
struct host_room {
    int busiest = 0; // the host's busiest second, in percent
    int room = 100;  // the least that loops could add to the host's total in any of those seconds
};

// The host's busiest second of the next few, and the idle share of the CPUs this process may run
// on (a run pinned to two CPUs of many, or beside busy loops on them, leaves little).
host_room busiest_seconds(int seconds) {
    host_room r;
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return r;
    cpu_samples prev = read_cpus();
    for (int i = 0; i < seconds; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpu_samples now = read_cpus();
        r.busiest = std::max(r.busiest, percent(prev.host, now.host));
        int idle = 0; // percent of one CPU, summed over this process's CPUs
        for (size_t n = 0; n < now.each.size() && n < prev.each.size(); ++n)
            if (CPU_ISSET(n, &mine)) idle += 100 - percent(prev.each[n], now.each[n]);
        size_t cpus = std::max<size_t>(now.each.size(), 1);
        r.room = std::min(r.room, static_cast<int>(idle / static_cast<int>(cpus)));
        prev = now;
    }
    return r;
}

int cpus_of_this_process() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    return sched_getaffinity(0, sizeof mine, &mine) == 0 ? CPU_COUNT(&mine) : 1;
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
    // A moment quiet enough to leave room between the host's load and what the loops add on the
    // CPUs this test may use (other work on a shared host comes and goes): up to half a minute
    // to find one.
    host_room h;
    h.room = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (h.room < 20 && std::chrono::steady_clock::now() < until) h = busiest_seconds(3);
    if (h.room < 20)
        GTEST_SKIP() << "the host is " << h.busiest << "% busy and loops on this test's " << cpus_of_this_process()
                     << " CPUs could add " << h.room << " points: no room for a threshold between the two";
    // Between the host's own load and the loops' (every CPU of this test busy): rising a little
    // past halfway, falling halfway between the host's load and rising.
    const int base = h.busiest;
    int rising = base + h.room * 55 / 100;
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
    std::vector<pid_t> loops = busy_loops(cpus_of_this_process());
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
