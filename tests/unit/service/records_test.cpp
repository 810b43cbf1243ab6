/*
 * Checks how big-endian record bytes become host values, and how module slots are addressed and
 * listed. The record tests build raw bytes, copy them into a struct and read them back through the
 * rv accessors. The directory tests instead set results in the shared dbl::S() state, call the rv
 * function and compare its return value and captured output.
 */
#include "platform_double.h"
#include "record_bytes.h"
#include "service/service.h"

#include <gtest/gtest.h>

namespace {

TEST(ProcRecord, FixUpConvertsWordsAndWidensTheLimit) {
    auto bytes = test::proc_record({.cursor_key = 7, .pid = 321, .pc = 0x1a2b, .type = 3, .mem_alloc = 10});
    // The first four bytes, big-endian 0x00001000, give the expected 4096; the 0xFF bytes after
    // them must not leak into the widened result.
    const uint8_t limit[8] = {0x00, 0x00, 0x10, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(bytes.data() + 116, limit, 8);
    proc_info_rec rec;
    std::memcpy(&rec, bytes.data(), sizeof rec);
    rv::fix_proc_info_rec(&rec);
    EXPECT_EQ(rec.cursor_key, 7u);
    EXPECT_EQ(rec.pid, 321u);
    EXPECT_EQ(rec.pc, 0x1a2bu);
    EXPECT_EQ(rec.type, 3u);
    EXPECT_EQ(rec.mem_alloc, 10u);
    EXPECT_EQ(rv::proc_mem_limit(&rec), 4096u);
    EXPECT_EQ(rec.state, 'S');
}

TEST(StatRecord, CountersSpanBothWordsAndStayUnsigned) {
    std::vector<uint8_t> b(144, 0);
    // High word 1 and low word 2 combine to (1 << 32) + 2.
    const uint8_t user[8] = {0, 0, 0, 1, 0, 0, 0, 2};
    std::memcpy(b.data() + 40, user, 8);
    test::put_be64(b, 64, 0x8000000000000001ull);
    test::put_be32(b, 96, 800);
    test::put_be32(b, 132, static_cast<uint32_t>(-3));
    sys_stat_rec rec;
    std::memcpy(&rec, b.data(), sizeof rec);
    EXPECT_EQ(rv::stat_counter(&rec, CPU_USER), (1ull << 32) + 2);
    EXPECT_EQ(rv::stat_counter(&rec, CPU_IDLE), 0x8000000000000001ull);
    // The top bit is set, so a signed conversion would give a negative double and fail here.
    EXPECT_GT(static_cast<double>(rv::stat_counter(&rec, CPU_IDLE)), 9.2e18);
    EXPECT_EQ(rv::stat_u32(&rec, STAT_MEM_TOTAL_KB), 800u);
    EXPECT_EQ(rv::stat_i32(&rec, STAT_CPU_UTIL_5SEC), -3);
    rv::stat_set_counter(&rec, CPU_SOFTIRQ, 0x0102030405060708ull);
    const uint8_t expect[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(rec.bytes + 88, expect, 8), 0);
    EXPECT_EQ(rv::stat_counter(&rec, CPU_SOFTIRQ), 0x0102030405060708ull);
}

TEST(ModuleDirectory, NodeAddresses) {
    // The first argument fills the high byte: 6 gives 0x06xx. A second argument of 1 or 2 is kept
    // as the low byte, while 4 becomes 1 here.
    EXPECT_EQ(rv::module_node_address(6, 4), 0x0601u);
    EXPECT_EQ(rv::module_node_address(6, 1), 0x0601u);
    EXPECT_EQ(rv::module_node_address(6, 2), 0x0602u);
    EXPECT_EQ(rv::module_node_address(5, 9), 0x0502u);
    EXPECT_EQ(rv::module_node_address(255, 3), 0xFF02u);
    EXPECT_EQ(rv::module_node_address(255, 1), 0xFF01u);
}

class DirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override { dbl::reset(); }
};

TEST_F(DirectoryTest, SlotCountKeepsLowEightBits) {
    // 256 is 0x100, whose low eight bits are zero, so the count is reported as 0 along with the
    // errno.
    dbl::S().max_slot = 256;
    dbl::S().max_slot_errno = 19;
    dbl::capture cap;
    dbl::capture_start(cap);
    uint32_t count = rv::read_slot_count("caller", 2764);
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(out, "caller(2764): pdb_get_max_slot() returned 0, errno 19\n");
    dbl::S().max_slot = 0x108;
    EXPECT_EQ(rv::read_slot_count("caller", 1), 8u);
}

TEST_F(DirectoryTest, FailedReadPrintsCodeAndText) {
    // 0x2a is 42, which the message prints in both hex and decimal.
    dbl::S().modules_result = 0x2a;
    module_entry dir[2];
    dbl::capture cap;
    dbl::capture_start(cap);
    int rc = rv::load_directory(0x77, dir, 2, "caller", 2942);
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_EQ(rc, 0x2a);
    EXPECT_EQ(out, "caller(2942): pfm_get_all_modules_in_chassis() failed, err 0x2a - syserr 42\n");
    EXPECT_EQ(dbl::S().modules_calls.at(0), (std::pair<uint32_t, uint32_t>{0x77, 2}));
}

} // namespace
