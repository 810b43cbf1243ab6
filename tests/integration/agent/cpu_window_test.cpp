// A process's share over its own window: the arithmetic of two readings, a process new in the
// window, the cap at 100 % a thread, and a reading of a real process stamped within the clock
// readings around it.
#include "proc/cpu_window.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int64_t S = 1000000000;

TEST(CpuWindowTest, ASharesIsTheCpuTimeBetweenTwoReadingsOverTheTimeBetweenThem) {
    struct row {
        rva::cpu_reading before, now;
        float share;
    } rows[] = {
        {{0, 0}, {S, S}, 100.0f},                      // one busy thread for a second
        {{5 * S, 10 * S}, {7 * S, 10 * S + S / 2}, 400.0f}, // four threads for half a second
        {{S, 0}, {S + S / 4, 2 * S}, 12.5f},           // a long window (the tick was late)
        {{2 * S, 0}, {S, S}, 0.0f},                     // time that went back: another process
        {{0, S}, {S, S}, 0.0f},                         // no time between the readings
    };
    for (const row &r : rows) EXPECT_FLOAT_EQ(rva::share_between(r.before, r.now), r.share);
    // A process born a quarter second before its reading, busy since.
    EXPECT_FLOAT_EQ(rva::share_since_start(10 * S - S / 4, {S / 4, 10 * S}), 100.0f);
}

TEST(CpuWindowTest, ASharePassesNoThreadsHundredPercent) {
    EXPECT_FLOAT_EQ(rva::capped_share(100.4f, 1), 100.0f);
    EXPECT_FLOAT_EQ(rva::capped_share(401.55f, 4), 400.0f);
    EXPECT_FLOAT_EQ(rva::capped_share(250.0f, 4), 250.0f);
    EXPECT_FLOAT_EQ(rva::capped_share(120.0f, 0), 100.0f) << "a process has a thread at least";
}

TEST(CpuWindowTest, AReadingOfARealProcessIsStampedBetweenTheClocksAroundIt) {
    int64_t before = rva::boot_clock_ns();
    rva::cpu_reading r{};
    ASSERT_TRUE(rva::read_cpu_reading(getpid(), r));
    int64_t after = rva::boot_clock_ns();
    EXPECT_GE(r.at_ns, before);
    EXPECT_LE(r.at_ns, after);
    EXPECT_GT(r.cpu_ns, 0u);
    int64_t start = 0;
    ASSERT_TRUE(rva::read_start_ns(getpid(), start));
    EXPECT_LE(start, before) << "started before now, on the same clock";
    EXPECT_GT(start, before - 3600 * S) << "this test has not run for an hour";
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    EXPECT_FALSE(rva::read_cpu_reading(gone, r)) << "a process that ended";
}

} // namespace
