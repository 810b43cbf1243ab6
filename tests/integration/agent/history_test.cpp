// The CPU history keeps time: minutes and hours stand where the clock puts them, across a stop
// of the agent (through the real store) and while it runs, and every minute and hour sampled in
// part shows what its sampled seconds were, whether the agent started in it, stopped in it or
// was killed in it; with a clock of the test's own.
#include "proc/sampler.h"
#include "supervise/store.h"

#include "rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// A sampler on the test's clock whose finished and open periods go into the store, and that
// starts from what the store kept, as the agent's does.
struct timed_sampler {
    int64_t now;
    rva::store &db;
    rva::sampler s;
    timed_sampler(rva::store &store, int64_t start) : now(start), db(store) {
        s.wall_clock = [this] { return now; };
        for (const rva::history_point &p :
             rva::sampler_restore(s, rva::store_load_history(db, now), rva::store_load_open(db))) {
            rva::store_add_history(db, p);
        }
        s.on_history = [this](const rva::history_point &p) { rva::store_add_history(db, p); };
        s.on_open = [this](const std::vector<rva::open_period> &o) { rva::store_save_open(db, o); };
    }
    // The agent's clean stop (a kill is the end of the object without it).
    void stop() { rva::store_save_open(db, rva::sampler_open_periods(s)); }
    // busy per cent for n seconds, one a second.
    void run(int64_t n, int32_t busy) {
        for (int64_t i = 0; i < n; ++i) {
            rva::sampler_add_second(s, busy);
            ++now;
        }
    }
};

// Column c of a graph is the element c from its end (the graphs draw the last at the left).
template <size_t N> int32_t column(const int32_t (&a)[N], size_t c) { return a[N - 1 - c]; }

// The columns of a graph that show anything.
template <size_t N> std::vector<size_t> shown(const int32_t (&avg)[N], const int32_t (&max)[N]) {
    std::vector<size_t> cols;
    for (size_t c = 0; c < N; ++c) {
        if (column(avg, c) != 0 || column(max, c) != 0) cols.push_back(c);
    }
    return cols;
}

const int64_t HOUR = 3600;
const int64_t T0 = 480000 * HOUR; // an hour's start, in 2024

class HistoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(rva::store_open(db, dir.file("rvagent.db"), err)) << err;
    }
    void TearDown() override { rva::store_close(db); }
    rig::temp_dir dir{"rvagent-history"};
    rva::store db;
};

TEST_F(HistoryTest, HoursStandByTheClockAcrossAStopAndMoveOnAsTimeDoes) {
    {
        // Two hours at 40 % and 70 %, then 20 minutes of a third before the agent stops.
        timed_sampler first(db, T0);
        first.run(HOUR, 40);
        first.run(HOUR, 70);
        first.run(20 * 60, 90);
        first.stop();
        rva::cpu_history h = rva::sampler_history(first.s);
        EXPECT_EQ(shown(h.hour_avg, h.hour_max), (std::vector<size_t>{0, 1}));
        EXPECT_EQ(column(h.hour_avg, 0), 70);
        EXPECT_EQ(column(h.hour_avg, 1), 40);
        EXPECT_EQ(column(h.min_avg, 0), 90) << "the minute before the current";
    }
    // Stopped for 5 h 10 min: the restart at T0 + 7 h 30 min.
    int64_t restart = T0 + 7 * HOUR + 30 * 60;
    timed_sampler second(db, restart);
    rva::cpu_history h = rva::sampler_history(second.s);
    // Column 0 is hour 6 (T0 + 6 h .. 7 h); hours 0 and 1 stand in columns 6 and 5, the third
    // (stopped after 20 minutes) in column 4 with its 20 minutes, hours 3 to 6 are empty.
    EXPECT_EQ(shown(h.hour_avg, h.hour_max), (std::vector<size_t>{4, 5, 6}));
    EXPECT_EQ(column(h.hour_avg, 4), 90);
    EXPECT_EQ(column(h.hour_avg, 5), 70);
    EXPECT_EQ(column(h.hour_max, 5), 70);
    EXPECT_EQ(column(h.hour_avg, 6), 40);
    EXPECT_EQ(shown(h.min_avg, h.min_max), std::vector<size_t>{}) << "the last minute kept is 5 h old";

    // Time goes on: at 8 h the half hour since the restart is hour 7's, in column 0, and the
    // old hours have moved one column on.
    second.run(30 * 60, 20);
    second.run(1, 20);
    h = rva::sampler_history(second.s);
    EXPECT_EQ(shown(h.hour_avg, h.hour_max), (std::vector<size_t>{0, 5, 6, 7}));
    EXPECT_EQ(column(h.hour_avg, 0), 20);
    EXPECT_EQ(column(h.hour_avg, 7), 40);

    // Hours the agent did not see while running (a stalled host) are gaps too: the clock jumps
    // 3 h; hour 8 (one second of it) is in column 2, hours 9 and 10 are empty.
    second.now += 3 * HOUR;
    second.run(1, 10);
    h = rva::sampler_history(second.s);
    EXPECT_EQ(shown(h.hour_avg, h.hour_max), (std::vector<size_t>{2, 3, 8, 9, 10}));
    // Without a tick the graph still follows the clock: 70 h on, only hour 11 (its one second,
    // finished by the clock alone) is within the 72 hours.
    second.now += 70 * HOUR;
    h = rva::sampler_history(second.s);
    EXPECT_EQ(shown(h.hour_avg, h.hour_max), std::vector<size_t>{69});
    EXPECT_EQ(column(h.hour_max, 69), 10);
}

TEST_F(HistoryTest, MinutesAcrossAStopKeepTheirColumnsAndTheStoreKeepsOnlyWhatTheGraphsShow) {
    int64_t start = T0 + 10;
    {
        timed_sampler first(db, start);
        first.run(50, 30);      // minute 0 (from 0:10)
        first.run(60, 60);      // minute 1
        first.run(60, 80);      // minute 2
        first.run(7, 20);       // and 14 s of minute 3
        first.run(7, 40);
        first.stop();
    }
    // Stopped for 2 min 44 s: restarted at 3:14 + 2:44 = 5:58.
    int64_t restart = T0 + 5 * 60 + 58;
    timed_sampler second(db, restart);
    rva::cpu_history h = rva::sampler_history(second.s);
    // Column 0 is minute 4 (the agent did not run): empty; column 1 minute 3, cut short by the
    // stop, with its 14 seconds; minute 0 with the 50 the agent saw.
    EXPECT_EQ(shown(h.min_avg, h.min_max), (std::vector<size_t>{1, 2, 3, 4}));
    EXPECT_EQ(column(h.min_avg, 1), 30);
    EXPECT_EQ(column(h.min_max, 1), 40);
    EXPECT_EQ(column(h.min_avg, 2), 80);
    EXPECT_EQ(column(h.min_avg, 3), 60);
    EXPECT_EQ(column(h.min_avg, 4), 30);
    second.run(3, 50); // into minute 6: minute 5 (2 s of it) is finished
    h = rva::sampler_history(second.s);
    EXPECT_EQ(shown(h.min_avg, h.min_max), (std::vector<size_t>{0, 2, 3, 4, 5}));
    EXPECT_EQ(column(h.min_max, 0), 50);

    // A store of a day's minutes gives only the last hour's, each at its place.
    for (int64_t m = 0; m < 24 * 60; ++m) rva::store_add_history(db, {0, T0 / 60 - 24 * 60 + m, 5, 9});
    std::vector<rva::history_point> kept = rva::store_load_history(db, T0 + 30);
    ASSERT_EQ(kept.size(), 60u);
    EXPECT_EQ(kept.front().index, T0 / 60 - 60);
    EXPECT_EQ(kept.back().index, T0 / 60 - 1);
}

TEST_F(HistoryTest, AKillLosesAtMostTheUnsavedSecondsAndARestartInTheSameMinuteGoesOnWithIt) {
    static_assert(rva::OPEN_SAVE_SECONDS <= 10, "a kill may lose at most 10 s");
    int64_t start = T0 + 5 * HOUR + 7 * 60; // minute 7 of hour 5
    {
        timed_sampler first(db, start);
        first.run(20, 10);
        first.run(17, 90); // 37 s, then killed: no stop
    }
    // What was kept: every second up to the last save.
    const int64_t kept = 37 / rva::OPEN_SAVE_SECONDS * rva::OPEN_SAVE_SECONDS;
    const int64_t kept_sum = 20 * 10 + (kept - 20) * 90;
    std::vector<rva::open_period> open = rva::store_load_open(db);
    ASSERT_EQ(open.size(), 2u);
    for (const rva::open_period &p : open) {
        EXPECT_EQ(p.seconds, kept) << "scale " << p.scale;
        EXPECT_EQ(p.sum, kept_sum);
        EXPECT_EQ(p.max, 90);
    }
    // Back at second 45 of the same minute: its 15 last seconds join the kept ones.
    timed_sampler second(db, start + 45);
    second.run(15, 50);
    second.run(1, 50); // minute 8 begins: minute 7 is finished
    rva::cpu_history h = rva::sampler_history(second.s);
    EXPECT_EQ(shown(h.min_avg, h.min_max), std::vector<size_t>{0});
    EXPECT_EQ(column(h.min_avg, 0), static_cast<int32_t>(std::lround(static_cast<double>(kept_sum + 15 * 50) / static_cast<double>(kept + 15))));
    EXPECT_EQ(column(h.min_max, 0), 90);
    // The hour goes on with every second it saw in both runs.
    std::vector<rva::open_period> now = rva::sampler_open_periods(second.s);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[1].scale, 1);
    EXPECT_EQ(now[1].seconds, kept + 16);
    EXPECT_EQ(now[0].seconds, 1) << "minute 8 so far";
    // The finished minute is no longer kept as open: a kill now and a restart in minute 8 do
    // not bring minute 7's seconds back into it.
    second.stop();
    timed_sampler third(db, start + 62);
    now = rva::sampler_open_periods(third.s);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].seconds, 1);
    EXPECT_EQ(now[0].index, (start + 60) / 60);
}

} // namespace
