// The loads of the statistics record: the text of /proc/loadavg taken digit by digit, so that
// every load reaches the shell as the kernel wrote it.
#include "proc/procfs.h"
#include "services/services.h"

#include "rig.h"

#include <runview/records.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

TEST(LoadavgTest, TextBecomesWholePartsAndHundredths) {
    struct load_case {
        const char *text;
        uint32_t whole[3], hundredths[3];
    } cases[] = {
        {"4.14 1.18 291.12 3/1210 88123\n", {4, 1, 291}, {14, 18, 12}},
        {"0.29 0.00 0.01 1/99 7\n", {0, 0, 0}, {29, 0, 1}},
        {"16.57 1023.99 100.10 12/5000 4242\n", {16, 1023, 100}, {57, 99, 10}},
        {"2.5 3 7.123 1/1 1\n", {2, 3, 7}, {50, 0, 12}}, // other spellings: one place, none, three
    };
    for (const load_case &c : cases) {
        SCOPED_TRACE(c.text);
        rva::host_load load{};
        ASSERT_TRUE(rva::parse_loadavg(c.text, load));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(load.whole[i], c.whole[i]) << i;
            EXPECT_EQ(load.hundredths[i], c.hundredths[i]) << i;
        }
    }
    rva::host_load load{};
    EXPECT_FALSE(rva::parse_loadavg("", load));
    EXPECT_FALSE(rva::parse_loadavg("1.00 2.00\n", load)) << "a load missing";
}

// The record the statistics service answers carries the loads of /proc/loadavg as it read them
// (they change every 5 seconds: a reading between two equal ones is compared).
TEST(LoadavgTest, StatisticsRecordCarriesWhatProcLoadavgSays) {
    rva::agent a;
    std::vector<uint8_t> rec;
    std::string before, after;
    auto loads = [] {
        std::string text = rig::read_text("/proc/loadavg");
        return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
    };
    ASSERT_TRUE(rig::wait_until([&] {
        before = loads();
        if (rva::handle_stats(a, REQ_GET, rec) != 0) return false;
        after = loads();
        return before == after;
    }));
    ASSERT_EQ(rec.size(), static_cast<size_t>(SYS_STAT_REC_SIZE));
    unsigned whole[3], hundredths[3];
    ASSERT_EQ(std::sscanf(before.c_str(), "%u.%u %u.%u %u.%u", &whole[0], &hundredths[0], &whole[1],
                          &hundredths[1], &whole[2], &hundredths[2]),
              6)
        << before;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(get_be32(rec.data() + STAT_LOAD1_WHOLE + 8 * i), whole[i]) << before;
        EXPECT_EQ(get_be32(rec.data() + STAT_LOAD1_HUNDREDTHS + 8 * i), hundredths[i]) << before;
    }
}

} // namespace
