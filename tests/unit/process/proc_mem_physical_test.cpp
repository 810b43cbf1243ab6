/*
 * Checks the physical memory listing, which finds processes first by UUID number and then by fixed
 * service name, and gives a row to those with a memory usage block. The tests fill the lookup
 * tables and blocks of the platform double, run the handler through the fixture and read back the
 * recorded lookups and the single send. The fixture resets the double before each test, so a
 * lookup that a test does not set up finds nothing.
 */
#include "context_builder.h"
#include "platform_double.h"
#include "process/proc_mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Each column is padded to its width, the last one too, which is why the line ends in blanks.
const char kHeading[] = "Pid        Virtual    Physical   RSS        NAME      \n";

// A memory usage block as get_pid_mem_usage hands it out (host order).
std::vector<uint8_t> usage_block(const std::string &name, uint32_t virt, uint32_t phys, uint32_t rss,
                                 int32_t pid) {
    // The zero fill also ends the name, which is copied without its terminator. The numbers are
    // written after it with memcpy because the block is plain bytes.
    std::vector<uint8_t> b(PID_MEM_USAGE_SIZE, 0);
    std::memcpy(b.data() + PID_MEM_USAGE_NAME_OFFSET, name.data(), name.size());
    std::memcpy(b.data() + PID_MEM_USAGE_VIRTUAL_OFFSET, &virt, 4);
    std::memcpy(b.data() + PID_MEM_USAGE_PHYSICAL_OFFSET, &phys, 4);
    std::memcpy(b.data() + PID_MEM_USAGE_RSS_OFFSET, &rss, 4);
    std::memcpy(b.data() + PID_MEM_USAGE_PID_OFFSET, &pid, 4);
    return b;
}

class PhysicalTest : public ::testing::Test {
  protected:
    void SetUp() override { dbl::reset(); }

    // Only the handler runs while stdout is captured; what it printed is left in console for the
    // test to compare.
    int run(test::context &ctx) {
        dbl::capture cap;
        dbl::capture_start(cap);
        int rc = runview_cli_show_proc_mem_physical(ctx.get());
        console = dbl::capture_stop(cap).first;
        return rc;
    }

    std::string console;
};

// The UUID numbers run from 0 to 2630, which makes 2631 lookups, each with the context's q_handle.
// The name lookups follow the order of the table and pass svc_lookup_arg instead.
TEST_F(PhysicalTest, LooksUpEveryUuidThenEveryNameInOrder) {
    test::context ctx;
    ctx->q_handle = 0x44;
    ctx->svc_lookup_arg = 0xABCD;
    EXPECT_EQ(run(ctx), 0);
    const auto &s = dbl::S();
    ASSERT_EQ(s.uuid_calls.size(), 2631u);
    for (uint32_t i = 0; i < s.uuid_calls.size(); ++i) {
        EXPECT_EQ(s.uuid_calls[i].first, 0x44u);
        EXPECT_EQ(s.uuid_calls[i].second, i);
    }
    ASSERT_EQ(s.service_calls.size(), rv::FIXED_SERVICE_COUNT);
    for (size_t i = 0; i < rv::FIXED_SERVICE_COUNT; ++i) {
        EXPECT_EQ(s.service_calls[i].first, rv::fixed_service_names[i]);
        EXPECT_EQ(s.service_calls[i].second, 0xABCDu);
    }
    // nothing found: the heading alone, no rule line
    ASSERT_EQ(s.sends.size(), 1u);
    EXPECT_EQ(s.sends[0].text, kHeading);
    EXPECT_TRUE(s.mem_usage_calls.empty());
}

// The set drops repeated names, so a duplicate in the table would make it smaller than
// FIXED_SERVICE_COUNT.
TEST_F(PhysicalTest, ServiceNamesAreDistinct) {
    std::set<std::string> names;
    for (const char *n : rv::fixed_service_names) {
        ASSERT_NE(n, nullptr);
        EXPECT_GT(std::strlen(n), 0u);
        names.insert(n);
    }
    EXPECT_EQ(names.size(), rv::FIXED_SERVICE_COUNT);
}

TEST_F(PhysicalTest, RowsOnlyForFoundProcessesWithABlock) {
    dbl::state &s = dbl::S();
    // Pids 0, 1 and -1 count as not found and must not lead to a block request; the same holds for
    // pid 1 from a name lookup. 2630 is the last UUID number, so the walk has to include its upper
    // end.
    s.uuid_pids = {{0, 0}, {1, 1}, {2, -1}, {3, 50}, {10, 70}, {2630, 60}};
    const std::string sshd = rv::fixed_service_names[9];
    s.service_pids = {{rv::fixed_service_names[0], 1}, {sshd, 80}};
    // the Pid column comes from the block, not from the lookup
    s.mem_usage[50] = usage_block("svc_a", 1000, 200, 300, 4242);
    // The largest 32-bit value must print as unsigned and fills its column with ten digits.
    s.mem_usage[60] = usage_block("svc_b", 4294967295u, 0, 7, 60);
    s.mem_usage[80] = usage_block("sshd", 9, 8, 7, 80);
    // pid 70 has no block: skipped
    test::context ctx;
    EXPECT_EQ(run(ctx), 0);
    EXPECT_EQ(console, "");

    // Pid 60 comes after 70 because its UUID number is higher, and 80 is last because it was found
    // by name. Pid 70 is asked for, although it ends up without a row.
    EXPECT_EQ(s.mem_usage_calls, (std::vector<std::pair<int32_t, int32_t>>{{50, 0}, {70, 0}, {60, 0}, {80, 0}}));
    ASSERT_EQ(s.sends.size(), 1u);
    EXPECT_EQ(s.sends[0].text, std::string(kHeading) +
                                   "4242       1000       200        300        svc_a     \n"
                                   "60         4294967295 0          7          svc_b     \n"
                                   "80         9          8          7          sshd      \n");
    const auto &rows = s.sends[0].rows;
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<uint32_t> tags{0x11FF002C, 0x14FF002D, 0x14FF002E, 0x14FF002F, 0x30FF0030};
    const std::vector<uint32_t> kinds{FT_INT, FT_UINT, FT_UINT, FT_UINT, FT_STRING};
    ASSERT_EQ(rows[0].fields.size(), tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
        EXPECT_EQ(rows[0].fields[i].tag, tags[i]) << i;
        EXPECT_EQ(rows[0].fields[i].kind, kinds[i]) << i;
    }
    EXPECT_EQ(rows[0].fields[0].text, "4242");
    EXPECT_EQ(rows[0].fields[4].text, "svc_a");
}

// Both lookups lead to pid 90 and the handler does not merge them, so one process gives two rows.
TEST_F(PhysicalTest, ServiceFoundByUuidAndByNameIsListedTwice) {
    dbl::state &s = dbl::S();
    s.uuid_pids = {{5, 90}};
    s.service_pids = {{rv::fixed_service_names[15], 90}};
    s.mem_usage[90] = usage_block("twice", 1, 2, 3, 90);
    test::context ctx;
    run(ctx);
    ASSERT_EQ(s.sends.size(), 1u);
    EXPECT_EQ(s.sends[0].rows.size(), 2u);
}

// A name that fills its whole field has no terminating zero: the row shows the field and no more.
TEST_F(PhysicalTest, UnterminatedNameStopsAtItsField) {
    dbl::state &s = dbl::S();
    s.uuid_pids = {{0, 77}};
    // The numbers consist of non-zero bytes, so a copy that ran past the name would not stop at
    // once and would show extra characters.
    std::vector<uint8_t> block = usage_block("", 0x41414141u, 0x41414141u, 0x41414141u, 77);
    std::memset(block.data(), 'x', PID_MEM_USAGE_VIRTUAL_OFFSET);
    s.mem_usage[77] = block;
    test::context ctx;
    run(ctx);
    ASSERT_EQ(s.sends.size(), 1u);
    ASSERT_EQ(s.sends[0].rows.size(), 1u);
    EXPECT_EQ(s.sends[0].rows[0].fields[4].text, std::string(PID_MEM_USAGE_VIRTUAL_OFFSET - 1, 'x'));
}

// The send result 5 appears in the message, while the handler still returns 0.
TEST_F(PhysicalTest, FailedSendIsReportedAndStillSucceeds) {
    dbl::S().send_results.push_back(5);
    test::context ctx;
    EXPECT_EQ(run(ctx), 0);
    EXPECT_EQ(console, "runview_cli_show_proc_mem_physical: cmd_prt_send() returned 5 on line 1391\n");
}

} // namespace
