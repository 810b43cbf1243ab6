/*
 * Checks the CPU summary of runview_print_cpu_util against a scripted platform. A test queues two
 * statistics replies in the shared state dbl::S(), runs the function through the fixture, and then
 * reads back what the double recorded: pending text and rows, exchanges, sleeps, binds and
 * unbinds. Replies are used in the order they were queued, so they must be in place before the
 * run. Parameterized suites cover the arithmetic, the field tags, the addressed node and the
 * failing exchanges.
 */
#include "context_builder.h"
#include "platform_double.h"
#include "record_bytes.h"

#include <runview.h>

#include <gtest/gtest.h>

namespace {

const char kNote[] = "Please note that only processes from the requested vdc are shown above\n";

class CpuUtilTest : public ::testing::Test {
  protected:
    // The double's state outlives a test, so leftovers of an earlier one would show up as extra
    // replies, rows or exchanges.
    void SetUp() override { dbl::reset(); }

    // Runs the summary; returns the console text. What it wrote stays pending in the double.
    std::string run(test::context &ctx, uint32_t node = NODE_LOCAL) {
        dbl::capture cap;
        dbl::capture_start(cap);
        runview_print_cpu_util(dbl::S().rx, ctx.get(), node);
        return dbl::capture_stop(cap).first;
    }

    // Queues the earlier sample first, since the shares come from second minus first. A list with
    // fewer than seven values is filled up with zeros, so {0} is a sample of zero counters. The
    // size sets the length of the reply and cuts a longer record.
    static void samples(const uint64_t (&first)[7], const uint64_t (&second)[7], size_t size = 144) {
        for (const auto *c : {&first, &second}) {
            auto bytes = test::stat_record(*c);
            bytes.resize(size);
            dbl::S().replies.push_back({0, bytes});
        }
    }
};

struct share_case {
    const char *name;
    uint64_t first[7], second[7]; // user, nice, system, idle, iowait, irq, softirq
    const char *user, *kernel, *idle;
    size_t size = 144;
};

class CpuUtilShares : public CpuUtilTest, public ::testing::WithParamInterface<share_case> {};

// The cases show how the counters are grouped: for worked_100 the deltas are 3, 1, 2, 90, 2, 1, 1
// with the sum 100, so user is 3 + 1, kernel 2 + 1 + 1 and idle 90 + 2. Digits past the second are
// cut, so 1/7 gives 14.28 and not 14.29.
TEST_P(CpuUtilShares, SharesAreTruncatedToHundredths) {
    const share_case &c = GetParam();
    samples(c.first, c.second, c.size);
    test::context ctx;
    EXPECT_EQ(run(ctx), "");
    char line[128];
    std::snprintf(line, sizeof line, "CPU util  :   %5s%% user,   %5s%% kernel,   %5s%% idle\n", c.user, c.kernel,
                  c.idle);
    EXPECT_EQ(dbl::S().pending_text, std::string(line) + kNote);
    // The three shares form a single row; the note after them is plain text and adds none.
    ASSERT_EQ(dbl::S().pending_rows.size(), 1u);
    const auto &f = dbl::S().pending_rows[0].fields;
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].text, c.user);
    EXPECT_EQ(f[1].text, c.kernel);
    EXPECT_EQ(f[2].text, c.idle);
    EXPECT_EQ(dbl::S().sleeps, std::vector<unsigned>{1});
}

// In deltas_overflow the one softirq tick makes the 64-bit sum 2^63 + 2^63 + 1 wrap to 1 and not
// to 0, so a test for a zero sum alone would miss it. In counter_went_back the user delta wraps to
// 2^64 - 1 and the sum to 99, which also looks like a usable total.
INSTANTIATE_TEST_SUITE_P(
    Deltas, CpuUtilShares,
    ::testing::Values(
        share_case{"worked_100", {500, 500, 500, 500, 500, 500, 500}, {503, 501, 502, 590, 502, 501, 501}, "4.00", "4.00", "92.00"},
        share_case{"thirds", {0}, {1, 0, 1, 1, 0, 0, 0}, "33.33", "33.33", "33.33"},
        share_case{"sevenths", {0}, {1, 0, 0, 6, 0, 0, 0}, "14.28", "0.00", "85.71"},
        share_case{"nice_irq_softirq_iowait", {0}, {0, 1, 0, 0, 1, 1, 1}, "25.00", "50.00", "25.00"},
        // counters beyond 2^63 stay positive when they become floating point
        share_case{"top_bit_set", {0}, {1ull << 62, 0, 0, 1ull << 63, 0, 0, 0}, "33.33", "0.00", "66.66"},
        share_case{"wide_counters", {1ull << 40}, {(1ull << 40) + 1, 0, 0, 1, 0, 0, 0}, "50.00", "0.00", "50.00"},
        // a reply that just holds the counters is enough
        share_case{"reply_of_96", {0}, {3, 1, 2, 90, 2, 1, 1}, "4.00", "4.00", "92.00", 96},
        // no interval to measure: every share shows 0.00 instead of a wrapped or non-finite figure
        share_case{"no_time_passed", {7, 7, 7, 7, 7, 7, 7}, {7, 7, 7, 7, 7, 7, 7}, "0.00", "0.00", "0.00"},
        share_case{"counter_went_back", {100, 0, 0, 100, 0, 0, 0}, {99, 0, 0, 200, 0, 0, 0}, "0.00", "0.00", "0.00"},
        share_case{"deltas_overflow", {0}, {1ull << 63, 0, 0, 1ull << 63, 0, 0, 1}, "0.00", "0.00", "0.00"}),
    [](const auto &info) { return std::string(info.param.name); });

struct tag_case {
    const char *name;
    uint32_t cmd_id;
    uint32_t first; // field number of the user share; kernel and idle follow
};

class CpuUtilTags : public CpuUtilTest, public ::testing::WithParamInterface<tag_case> {};

// Command 4 has its own block of tags, 0x18 to 0x1A; the other ids tried here, 0 included, share
// 0x0E to 0x10.
TEST_P(CpuUtilTags, CmdIdChoosesTheTags) {
    const tag_case &c = GetParam();
    samples({0}, {1, 0, 1, 1, 0, 0, 0});
    test::context ctx(c.cmd_id);
    run(ctx);
    const auto &f = dbl::S().pending_rows.at(0).fields;
    ASSERT_EQ(f.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(f[i].tag, CMD_FIELD_TAG(FT_DECIMAL, c.first + i));
        EXPECT_EQ(f[i].kind, FT_DECIMAL);
    }
}

INSTANTIATE_TEST_SUITE_P(ByCmdId, CpuUtilTags,
                         ::testing::Values(tag_case{"cmd4", 4, 0x18}, tag_case{"cmd3", 3, 0x0E},
                                           tag_case{"cmd7", 7, 0x0E}, tag_case{"cmd0", 0, 0x0E}),
                         [](const auto &info) { return std::string(info.param.name); });

struct node_case {
    const char *name;
    uint32_t node;
    bool remote;
    uint32_t caller;
};

class CpuUtilNode : public CpuUtilTest, public ::testing::WithParamInterface<node_case> {};

TEST_P(CpuUtilNode, BothSamplesGoToTheNode) {
    const node_case &c = GetParam();
    samples({0}, {1, 0, 0, 1, 0, 0, 0});
    test::context ctx;
    run(ctx, c.node);
    const dbl::state &s = dbl::S();
    ASSERT_EQ(s.exchanges.size(), 2u);
    for (const auto &x : s.exchanges) {
        EXPECT_EQ(x.remote, c.remote);
        if (c.remote) {
            EXPECT_EQ(x.node, c.node);
        }
        EXPECT_EQ(x.opcode, 3612u);
        EXPECT_EQ(x.req_kind, REQ_GET);
        EXPECT_TRUE(x.req_null);
        EXPECT_EQ(x.len_in, 0u);
        // The second exchange must start from a null reply pointer too, so the block of the first
        // sample may not be left in it.
        EXPECT_TRUE(x.reply_ptr_was_null);
        EXPECT_EQ(x.ctx_a, ctx->cmi_ctx_a);
        EXPECT_EQ(x.ctx_b, ctx->cmi_ctx_b);
        EXPECT_EQ(x.c91, 91u);
        EXPECT_EQ(x.caller, c.caller);
        EXPECT_EQ(x.q_handle, s.bound_handles.at(0));
    }
    EXPECT_EQ(s.binds.size(), 1u);
    // One queue serves both samples and is released once.
    EXPECT_EQ(s.unbinds, s.bound_handles);
}

INSTANTIATE_TEST_SUITE_P(Nodes, CpuUtilNode,
                         ::testing::Values(node_case{"local", NODE_LOCAL, false, 5},
                                           node_case{"line_card", 0x0302, true, 10}),
                         [](const auto &info) { return std::string(info.param.name); });

struct failure_case {
    const char *name;
    std::vector<dbl::reply> replies;
    size_t exchanges;
    const char *console;
};

class CpuUtilFailure : public CpuUtilTest, public ::testing::WithParamInterface<failure_case> {};

// A failure in either sample gives up the whole summary: no partial line and no row, and the queue
// is still released.
TEST_P(CpuUtilFailure, OneMessageAndNothingWritten) {
    const failure_case &c = GetParam();
    for (const auto &r : c.replies) dbl::S().replies.push_back(r);
    test::context ctx;
    EXPECT_EQ(run(ctx), c.console);
    EXPECT_EQ(dbl::S().pending_text, "");
    EXPECT_TRUE(dbl::S().pending_rows.empty());
    EXPECT_EQ(dbl::S().exchanges.size(), c.exchanges);
    EXPECT_EQ(dbl::S().sleeps.size(), c.exchanges - 1); // the sleep lies between the samples
    EXPECT_EQ(dbl::S().unbinds, dbl::S().bound_handles);
}

// A good first sample, needed to get as far as the second exchange.
const dbl::reply kSample{0, test::stat_record({1, 2, 3, 4, 5, 6, 7})};

// A null or too short reply comes with status 0, so the message shows syserr 0. 95 bytes is one
// less than the 96 that reply_of_96 accepts. The last case holds a full record but reports a
// length of 40: the reported length decides, not the bytes behind it.
INSTANTIATE_TEST_SUITE_P(
    Exchanges, CpuUtilFailure,
    ::testing::Values(
        failure_case{"first_fails", {{.status = 0x10}}, 1, "couldn't retrieve cpu util, reason: syserr 16 (0x00000010)\n"},
        failure_case{"first_no_reply", {{.null_reply = true}}, 1,
                     "couldn't retrieve cpu util, reason: syserr 0 (0x00000000)\n"},
        // a failed exchange that still hands back a block: it is freed, not read
        failure_case{"second_fails_with_block", {kSample, {0x7, test::stat_record({9, 9, 9, 9, 9, 9, 9})}}, 2,
                     "couldn't retrieve cpu util, reason: syserr 7 (0x00000007)\n"},
        failure_case{"second_too_short", {kSample, {0, std::vector<uint8_t>(95)}}, 2,
                     "couldn't retrieve cpu util, reason: syserr 0 (0x00000000)\n"},
        failure_case{"second_reports_short_length", {kSample, {.status = 0, .bytes = test::stat_record({0}), .len = 40}}, 2,
                     "couldn't retrieve cpu util, reason: syserr 0 (0x00000000)\n"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
