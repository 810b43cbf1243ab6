#include <runview/host_output.h>
#include <runview/platform.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The batches in the order they were sent, and the code the sink answers with.
struct recorder {
    std::vector<rvp::out_batch> batches;
    int result = 0;
};

// The user pointer is the one given to output_set_sink, here the fixture's rec. The batch is
// copied so that a test can still read it after the send has returned.
int record(rxhandle, const rvp::out_batch &batch, void *user) {
    auto *r = static_cast<recorder *>(user);
    r->batches.push_back(batch);
    return r->result;
}

class OutputChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rvp::output_set_sink(record, &rec);
        rx = rvp::output_open(5);
    }
    // The sink points at rec, a member of this fixture, so it is taken out before the fixture is
    // destroyed.
    void TearDown() override {
        rvp::output_close(rx);
        rvp::output_set_sink(nullptr, nullptr);
    }
    recorder rec;
    rxhandle rx = 0;
};

TEST_F(OutputChannelTest, RendersEveryKindWithWidthAndAlignment) {
    int32_t neg = -42;
    uint32_t big = 4294967295u;
    uint64_t wide = 8589934590ull;
    // The fraction is a whole number with its digit count in the last member: 12, 34, 2 prints as
    // 12.34, and 3, 5, 2 as 3.05, the 5 filled with a zero to two digits.
    cmd_decimal dec{0, 0, 12, 34, 2};
    cmd_decimal small{0, 0, 3, 5, 2};
    const char name[] = "sshd";
    cmd_prt_arg a, b, c, d, e, f;
    cmd_prt_arg_make(&a, 0x11FF0008, &neg, 4);
    cmd_prt_arg_make(&b, 0x14FF0009, &big, 4);
    cmd_prt_arg_make(&c, 0x14FF0033, &wide, 8);
    cmd_prt_arg_make(&d, 0x45FF000C, &dec, 20);
    cmd_prt_arg_make(&e, 0x45FF000E, &small, 20);
    cmd_prt_arg_make(&f, 0x30FF000D, name, sizeof name);
    // Width and alignment work for numbers as they do for strings: -42 in %5s gets two leading
    // spaces, 4294967295 in %-11s one trailing space. The %% after the fifth value takes no
    // argument.
    ASSERT_EQ(cmd_prt(rx, "[%5s|%-11s|%12s|%6s|%-6s%%|%s]\n", &a, &b, &c, &d, &e, &f), 0);
    ASSERT_EQ(cmd_prt_send(rx), 0);
    ASSERT_EQ(rec.batches.size(), 1u);
    EXPECT_EQ(rec.batches[0].text, "[  -42|4294967295 |  8589934590| 12.34|3.05  %|sshd]\n");
    ASSERT_EQ(rec.batches[0].rows.size(), 1u);
    // Fields hold the value without the padding the text shows: "-42", not "  -42".
    const auto &fields = rec.batches[0].rows[0].fields;
    ASSERT_EQ(fields.size(), 6u);
    EXPECT_EQ(fields[0].tag, 0x11FF0008u);
    EXPECT_EQ(fields[0].kind, FT_INT);
    EXPECT_EQ(fields[0].text, "-42");
    EXPECT_EQ(fields[2].text, "8589934590");
    EXPECT_EQ(fields[3].kind, FT_DECIMAL);
    EXPECT_EQ(fields[3].text, "12.34");
    EXPECT_EQ(fields[5].text, "sshd");
}

// Three prints give two rows, because the heading has no arguments. cmd_tuple takes the size from
// the value itself: 4 for the integer, 5 for "init" with its NUL. The 5 read back at the end is
// the command id SetUp opened the handle with.
TEST_F(OutputChannelTest, EachCallWithFieldsIsOneRowAndPlainTextNone) {
    uint32_t v = 1;
    cmd_prt_arg t = cmd_tuple(0x14FF0004, &v);
    cmd_prt_arg s = cmd_tuple(0x30FF0007, "init");
    EXPECT_EQ(t.size, 4u);
    EXPECT_EQ(s.size, 5u);
    cmd_prt(rx, "heading\n");
    cmd_prt(rx, "%s %s\n", &t, &s);
    cmd_prt(rx, "%s\n", &t);
    cmd_prt_send(rx);
    ASSERT_EQ(rec.batches.size(), 1u);
    EXPECT_EQ(rec.batches[0].text, "heading\n1 init\n1\n");
    EXPECT_EQ(rec.batches[0].rows.size(), 2u);
    EXPECT_EQ(cmd_req_cmdId_getnext(rx), 5u);
}

// The four bytes without a NUL must end at the size given, or the read would run past the array.
// The 16-byte buffer ends at its first NUL, so "xy" is padded to the width of 4 and not taken as
// 16 characters.
TEST_F(OutputChannelTest, StringStopsAtNulOrSize) {
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    cmd_prt_arg a;
    cmd_prt_arg_make(&a, 0x30FF0005, unterminated, sizeof unterminated);
    char padded[16] = "xy";
    cmd_prt_arg b;
    cmd_prt_arg_make(&b, 0x30FF0006, padded, sizeof padded);
    ASSERT_EQ(cmd_prt(rx, "%s|%-4s|", &a, &b), 0);
    cmd_prt_send(rx);
    EXPECT_EQ(rec.batches[0].text, "abcd|xy  |");
}

// With tag 0 the size decides: the 4-byte value becomes an integer, the 64-byte one a string that
// ends at its NUL.
TEST_F(OutputChannelTest, UntaggedFieldsTakeTheirKindFromTheirSize) {
    int32_t vdc = 3;
    char text[64] = "proc";
    cmd_prt_arg a, b;
    cmd_prt_arg_make(&a, 0, &vdc, 4);
    cmd_prt_arg_make(&b, 0, text, sizeof text);
    ASSERT_EQ(cmd_prt(rx, "%3s %-6s|", &a, &b), 0);
    cmd_prt_send(rx);
    EXPECT_EQ(rec.batches[0].text, "  3 proc  |");
    EXPECT_EQ(rec.batches[0].rows[0].fields[0].kind, FT_INT);
    EXPECT_EQ(rec.batches[0].rows[0].fields[1].kind, FT_STRING);
}

TEST_F(OutputChannelTest, RefusesWhatItCannotRenderAndWritesNothing) {
    int32_t v = 1;
    cmd_prt_arg good, bad_size, bad_tag, null_value;
    cmd_prt_arg_make(&good, 0x11FF0001, &v, 4);
    cmd_prt_arg_make(&bad_size, 0x11FF0001, &v, 8);
    cmd_prt_arg_make(&bad_tag, 0x11AA0001, &v, 4);
    cmd_prt_arg_make(&null_value, 0x11FF0001, nullptr, 4);
    EXPECT_NE(cmd_prt(rx, "%d\n", &good), 0);
    EXPECT_NE(cmd_prt(rx, "%+3s\n", &good), 0);
    EXPECT_NE(cmd_prt(rx, "%.3s\n", &good), 0);
    EXPECT_NE(cmd_prt(rx, "%.0s\n", &good), 0);
    EXPECT_NE(cmd_prt(rx, "%s\n", &bad_size), 0);
    EXPECT_NE(cmd_prt(rx, "%s\n", &bad_tag), 0);
    EXPECT_NE(cmd_prt(rx, "%s\n", &null_value), 0);
    EXPECT_NE(cmd_prt(rx, "%s %s\n", &good, nullptr), 0);
    EXPECT_NE(cmd_prt(rx, nullptr), 0);
    EXPECT_NE(cmd_prt(rx, "trailing %"), 0);
    EXPECT_EQ(cmd_prt(rx, "100%%\n"), 0);
    cmd_prt_send(rx);
    EXPECT_EQ(rec.batches[0].text, "100%\n");
    EXPECT_TRUE(rec.batches[0].rows.empty());
}

// A second handle is opened and closed while the fixture's stays open, so the refusal is about
// that handle and not about a channel with none open.
TEST_F(OutputChannelTest, HandleZeroAndClosedHandlesDoNothing) {
    EXPECT_NE(cmd_prt(0, "x"), 0);
    EXPECT_NE(cmd_prt_send(0), 0);
    EXPECT_EQ(cmd_req_cmdId_getnext(0), 0u);
    rxhandle other = rvp::output_open(1);
    rvp::output_close(other);
    EXPECT_NE(cmd_prt(other, "x"), 0);
    EXPECT_TRUE(rec.batches.empty());
}

TEST_F(OutputChannelTest, SendResultIsTheSinks) {
    rec.result = 9;
    cmd_prt(rx, "a");
    EXPECT_EQ(cmd_prt_send(rx), 9);
    // Nothing was printed since the last send, yet the sink is called again with empty text. The
    // "a" does not come back although the sink answered 9, so a failed send still empties the
    // handle.
    cmd_prt_send(rx);
    EXPECT_EQ(rec.batches[1].text, "");
}

// A null context gives 0, the handle that cmd_prt and cmd_prt_send refuse.
TEST(OutputContext, HandleComesFromTheContext) {
    cmd_paraminfo ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.shell_rx = 77;
    EXPECT_EQ(cmd_paraminfo_to_rxhandle(&ctx), 77u);
    EXPECT_EQ(cmd_paraminfo_to_rxhandle(nullptr), 0u);
}

} // namespace
