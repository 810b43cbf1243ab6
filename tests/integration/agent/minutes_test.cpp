// The minutes of a real agent on the real clock: started late in a minute, stopped (SIGTERM) at
// second 40 of the next and started again a minute later, both partly sampled minutes show the
// average and maximum of the seconds the agent sampled in them; killed (SIGKILL) and started
// again in the same minute, the minute loses at most the last 10 seconds before the kill.
// Every per-second value is followed as the agent hands it out, so the test knows which seconds
// each minute had. About three minutes of real time.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <ctime>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

int64_t wall_ms() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

struct history {
    int32_t sec[60], min_avg[60], min_max[60], hour_avg[72], hour_max[72];
};

bool read_history(history &h) {
    return pfm_misc_get_cpu_util(h.sec, h.min_avg, h.min_max, h.hour_avg, h.hour_max) == 0;
}

// One per-second value and the wall-clock bounds (ms) of the tick that made it: after the
// last reading that did not have it was asked for, before the one that had it came back.
struct second_value {
    int32_t busy;
    int64_t after_ms, before_ms;
};

// The per-second values of one run of the agent, in order, read every 100 ms: each reading's
// array is the last one moved on by the values that came since.
struct second_log {
    std::vector<second_value> values;
    int32_t last[60] = {};
    int64_t asked_ms = 0;
    bool have = false;

    // One reading; false when the agent did not answer.
    bool poll() {
        int64_t asking = wall_ms();
        history h;
        if (!read_history(h)) return false;
        int64_t got = wall_ms();
        if (!have) {
            // A fresh agent has no second yet, or one made since it came up.
            for (int i = 0; i < 60; ++i) {
                if (h.sec[i] != 0) values.push_back({h.sec[i], asking - 1000, got});
            }
        } else {
            // The least shift that makes the arrays agree (the agent's first minute is padded
            // with zeros, so each new value shows even when it equals the last one).
            int moved = 0;
            if (!std::equal(h.sec, h.sec + 60, last)) {
                for (moved = 1; moved < 60 && !std::equal(h.sec, h.sec + 60 - moved, last + moved); ++moved) {
                }
            }
            for (int i = 60 - moved; i < 60; ++i) values.push_back({h.sec[i], asked_ms, got});
        }
        std::copy(h.sec, h.sec + 60, last);
        asked_ms = asking;
        have = true;
        return true;
    }
    // Polls until the wall clock reaches until_ms, then until the next value comes (so that
    // the next tick is most of a second away); false when the agent stopped answering.
    bool follow_until(int64_t until_ms) {
        while (wall_ms() < until_ms) {
            if (!poll()) return false;
            std::this_thread::sleep_for(100ms);
        }
        size_t n = values.size();
        for (int i = 0; i < 50 && values.size() == n; ++i) {
            std::this_thread::sleep_for(50ms);
            if (!poll()) return false;
        }
        return values.size() > n;
    }
};

int64_t minute_of(int64_t ms) { return ms / 60000; }

std::string describe(const std::vector<second_value> &v) {
    std::ostringstream o;
    for (const second_value &s : v) o << s.busy << "@" << (s.before_ms / 1000) % 60 << " ";
    return o.str();
}

// Whether avg and max are those of minute m's seconds among values: the agent's rounding, each
// value whose tick may lie on either side of a minute's edge tried both ways.
bool minute_shows(const std::vector<second_value> &values, int64_t m, int32_t avg, int32_t max) {
    std::vector<int32_t> sure, either;
    for (const second_value &v : values) {
        bool a = minute_of(v.after_ms) == m, b = minute_of(v.before_ms) == m;
        if (a && b) sure.push_back(v.busy);
        else if (a || b) either.push_back(v.busy);
    }
    if (either.size() > 8) return false;
    for (unsigned mask = 0; mask < (1u << either.size()); ++mask) {
        std::vector<int32_t> in = sure;
        for (size_t i = 0; i < either.size(); ++i) {
            if ((mask & (1u << i)) != 0) in.push_back(either[i]);
        }
        if (in.empty()) continue;
        int64_t sum = 0;
        int32_t top = 0;
        for (int32_t v : in) {
            sum += v;
            top = std::max(top, v);
        }
        int32_t mean = static_cast<int32_t>(std::lround(static_cast<double>(sum) / static_cast<double>(in.size())));
        if (mean == avg && top == max) return true;
    }
    return false;
}

// Busy loops on every CPU while it lives, so that the seconds they cover stand out.
struct busy_cpus {
    std::vector<pid_t> kids = rig::start_busy(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    ~busy_cpus() { rig::stop_sleepers(kids); }
};

TEST(MinutesTest, PartlySampledMinutesShowTheirSecondsAcrossAStopAndAKill) {
    rig::temp_dir dir{"rvagent-minutes"};
    rig::agent_process agent;
    // Late in a minute: from second 40 to 55 of it.
    for (;;) {
        int64_t s = (wall_ms() / 1000) % 60;
        if (s >= 40 && s <= 55) break;
        std::this_thread::sleep_for(200ms);
    }
    const int64_t first_minute = minute_of(wall_ms());
    const int64_t next = (first_minute + 1) * 60000;
    ASSERT_TRUE(it::start_agent(dir, "", agent));
    second_log run1;
    // Stopped at second 40 of the next minute, just after a second was handed out.
    ASSERT_TRUE(run1.follow_until(next + 40000));
    ASSERT_EQ(rig::stop_agent(agent), 0);
    SCOPED_TRACE("first run: " + describe(run1.values));
    // Seconds in both minutes (a host stalled for seconds at a time, as a thrashing one is,
    // leaves fewer: gaps, each minute still of the seconds it had).
    ASSERT_GE(run1.values.size(), 2u);

    // Started again a minute later: the minute before is the one it stopped in, the one before
    // that the one it started in.
    while (wall_ms() < next + 100000) std::this_thread::sleep_for(200ms);
    std::string err;
    ASSERT_TRUE(rig::start_agent(agent, err)) << err;
    history h;
    ASSERT_TRUE(read_history(h));
    ASSERT_EQ(minute_of(wall_ms()), first_minute + 2);
    EXPECT_TRUE(minute_shows(run1.values, first_minute + 1, h.min_avg[59], h.min_max[59]))
        << "the minute it stopped in shows " << h.min_avg[59] << " / " << h.min_max[59];
    EXPECT_TRUE(minute_shows(run1.values, first_minute, h.min_avg[58], h.min_max[58]))
        << "the minute it started in shows " << h.min_avg[58] << " / " << h.min_max[58];
    EXPECT_EQ(h.min_avg[57], 0) << "the minute before the first run is a gap";
    EXPECT_EQ(h.min_max[57], 0);

    // Every CPU busy for 15 s, then a kill and a start in the same minute: the minute shows
    // the seconds of both runs, of the first all but at most the last 10.
    const int64_t third_minute = first_minute + 2;
    second_log run2;
    {
        busy_cpus busy;
        ASSERT_TRUE(run2.follow_until(third_minute * 60000 + 55000));
        rig::kill_agent(agent);
    }
    SCOPED_TRACE("second run: " + describe(run2.values));
    ASSERT_TRUE(rig::start_agent(agent, err)) << err;
    second_log run3;
    ASSERT_TRUE(run3.follow_until((third_minute + 1) * 60000 + 1000));
    SCOPED_TRACE("third run: " + describe(run3.values));
    ASSERT_TRUE(read_history(h));
    bool kept = false;
    for (size_t lost = 0; lost <= 10 && lost <= run2.values.size() && !kept; ++lost) {
        std::vector<second_value> seen(run2.values.begin(), run2.values.end() - static_cast<long>(lost));
        seen.insert(seen.end(), run3.values.begin(), run3.values.end());
        kept = minute_shows(seen, third_minute, h.min_avg[59], h.min_max[59]);
    }
    EXPECT_TRUE(kept) << "the minute of the kill shows " << h.min_avg[59] << " / " << h.min_max[59];
    EXPECT_TRUE(minute_shows(run1.values, first_minute + 1, h.min_avg[58], h.min_max[58])) << "and stays where it was";
    EXPECT_EQ(rig::stop_agent(agent), 0);
}

} // namespace
