/*
 * Checks how requests to the service are made and their replies measured: which queue an exchange
 * uses, what bytes it carries, and how single calls, lists and the pager treat lengths and missing
 * records. Each test queues replies in the platform double, makes the call, then reads the
 * recorded binds, unbinds and exchanges. When paging, each record supplies the cursor of the next
 * request, so the cursor must be set before the pager is advanced.
 */
#include "context_builder.h"
#include "platform_double.h"
#include "record_bytes.h"
#include "service/service.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class RequestTest : public ::testing::Test {
  protected:
    void SetUp() override { dbl::reset(); }
};

TEST_F(RequestTest, ContextQueueIsUsedWithoutBinding) {
    test::context ctx;
    // A queue owned by the context is neither bound nor released by the request.
    ctx->q_handle = 0x55;
    uint32_t len = 0;
    void *reply = nullptr;
    dbl::capture cap;
    dbl::capture_start(cap);
    runview_cmi_get_info(ctx.get(), 0, 0, nullptr, 0, REQ_GETNEXT, &len, &reply, 1, NODE_LOCAL);
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_TRUE(dbl::S().binds.empty());
    EXPECT_TRUE(dbl::S().unbinds.empty());
    EXPECT_EQ(err, "");
    ASSERT_EQ(dbl::S().exchanges.size(), 1u);
    EXPECT_EQ(dbl::S().exchanges[0].q_handle, 0x55u);
}

TEST_F(RequestTest, WithoutQueueEachExchangeBindsAndUnbinds) {
    test::context ctx;
    // Three replies for four exchanges: the fourth finds no record, which ends the loop and
    // explains the extra bind.
    for (uint32_t i = 0; i < 3; ++i) dbl::S().replies.push_back({0, test::proc_record({.cursor_key = i, .pid = 100 + i})});
    rv::pager p;
    rv::pager_start(&p, ctx.get(), 0, 0, 0, nullptr, 1, NODE_LOCAL, PROC_INFO_REC_SIZE);
    int records = 0;
    while (rv::pager_next(&p)) {
        auto *rec = static_cast<proc_info_rec *>(p.record);
        // The record is converted before its cursor_key and pid are read, since those values go
        // into the next request.
        rv::fix_proc_info_rec(rec);
        rv::pager_set_cursor(&p, rec->cursor_key, rec->pid, nullptr, 0);
        ++records;
    }
    rv::pager_end(&p);
    EXPECT_EQ(records, 3);
    const dbl::state &s = dbl::S();
    ASSERT_EQ(s.binds.size(), 4u); // N + 1 for N records
    EXPECT_EQ(s.binds[0], "LIB_SYSMGR_CLI");
    EXPECT_EQ(s.unbinds, s.bound_handles);
    for (size_t i = 0; i < s.exchanges.size(); ++i) EXPECT_EQ(s.exchanges[i].q_handle, s.bound_handles[i]);
    // each next request carries the previous record's cursor_key and pid
    EXPECT_EQ(test::get_be32(s.exchanges[2].req, 0), 1u);
    // Exchange 2 follows record 1, whose pid was built as 100 + 1.
    EXPECT_EQ(test::get_be32(s.exchanges[2].req, 4), 101u);
}

TEST_F(RequestTest, OnSupWithoutQueuePrintsAndDoesNotBind) {
    test::context ctx;
    // On the sup a queue is expected in the context. Its absence is reported, but the exchange
    // still goes out, carrying RV_NO_QUEUE.
    ctx->on_sup = 1;
    uint32_t len = 0;
    void *reply = nullptr;
    dbl::capture cap;
    dbl::capture_start(cap);
    runview_cmi_get_info(ctx.get(), 0, 0, nullptr, 0, REQ_GETNEXT, &len, &reply, 1, NODE_LOCAL);
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_EQ(err, "get_mts_q_handle: Unexpected case of invalid queue on sup!\n");
    EXPECT_TRUE(dbl::S().binds.empty());
    EXPECT_TRUE(dbl::S().unbinds.empty());
    EXPECT_EQ(dbl::S().exchanges.at(0).q_handle, RV_NO_QUEUE);
}

TEST_F(RequestTest, FailedBindIsReportedAndTheExchangeStillMade) {
    test::context ctx;
    dbl::S().bind_fails = true;
    // Sets the error whose text must end the bind message.
    dbl::S().mts_errno = ENOENT;
    uint32_t len = 0;
    void *reply = nullptr;
    dbl::capture cap;
    dbl::capture_start(cap);
    runview_cmi_get_info(ctx.get(), 0, 0, nullptr, 0, REQ_GETNEXT, &len, &reply, 1, NODE_LOCAL);
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_EQ(err, "get_mts_q_handle :: Bind Failed - No such file or directory\n");
    // No handle was obtained, so there is nothing to release.
    EXPECT_TRUE(dbl::S().unbinds.empty());
    EXPECT_EQ(dbl::S().exchanges.size(), 1u);
}

TEST_F(RequestTest, RequestBytesAndArguments) {
    test::context ctx;
    // Longer than the 64-byte name field at offset 16: 63 characters are kept and the last byte,
    // at 79, is the terminator.
    std::string name70(70, 'n');
    uint32_t len = 0;
    void *reply = nullptr;
    runview_cmi_get_info(ctx.get(), 7, 321, name70.c_str(), 5, REQ_GETNEXT, &len, &reply, 5, NODE_LOCAL);
    // A node other than NODE_LOCAL makes the exchange remote and is passed on unchanged.
    runview_cmi_get_info(ctx.get(), 0, 0, nullptr, 1, REQ_GET, &len, &reply, 1, 0x0302);
    const auto &x = dbl::S().exchanges;
    ASSERT_EQ(x.size(), 2u);
    ASSERT_EQ(x[0].req.size(), 80u);
    EXPECT_EQ(x[0].opcode, 3621u);
    EXPECT_EQ(x[0].req_kind, REQ_GETNEXT);
    EXPECT_EQ(x[0].len_in, 80u);
    EXPECT_EQ(x[0].c91, 91u);
    EXPECT_EQ(x[0].caller, 10u);
    EXPECT_FALSE(x[0].remote);
    EXPECT_EQ(test::get_be32(x[0].req, 0), 7u);
    EXPECT_EQ(test::get_be32(x[0].req, 4), 321u);
    EXPECT_EQ(test::get_be32(x[0].req, 8), 5u);
    EXPECT_EQ(std::vector<uint8_t>(x[0].req.begin() + 12, x[0].req.begin() + 16), (std::vector<uint8_t>{0, 0, 0, 5}));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&x[0].req[16])), std::string(63, 'n'));
    EXPECT_EQ(x[0].req[79], 0);
    EXPECT_TRUE(x[1].remote);
    EXPECT_EQ(x[1].node, 0x0302u);
    EXPECT_EQ(x[1].caller, 10u);
    // A null name must leave the whole field zero, with no bytes left over from the previous
    // request.
    for (size_t i = 16; i < 80; ++i) EXPECT_EQ(x[1].req[i], 0) << i;
}

TEST_F(RequestTest, ReplyLengthIsStoredWhateverTheResult) {
    test::context ctx;
    // A failing status, a null reply and a length together: the status is returned, and the length
    // still reaches the caller.
    dbl::S().replies.push_back({.status = 13, .null_reply = true, .len = 44});
    uint32_t len = 0;
    void *reply = nullptr;
    EXPECT_EQ(runview_cmi_get_info(ctx.get(), 0, 0, nullptr, 0, REQ_GETNEXT, &len, &reply, 1, NODE_LOCAL), 13);
    EXPECT_EQ(len, 44u);
    EXPECT_EQ(reply, nullptr);
}

struct list_case {
    const char *name;
    size_t bytes;
    // Bytes that do not fill a record are dropped, so 400 give 2, 200 give 1 and 100 give 0.
    uint32_t count;
};

class ListTest : public ::testing::TestWithParam<list_case> {
  protected:
    void SetUp() override { dbl::reset(); }
};

TEST_P(ListTest, CountIsWholeRecords) {
    test::context ctx;
    dbl::S().replies.push_back({0, std::vector<uint8_t>(GetParam().bytes, 0)});
    void *reply = nullptr;
    // Starts at 99 so that the case expecting 0 proves the count was written.
    uint32_t count = 99;
    EXPECT_EQ(rv::get_proc_list(ctx.get(), 1, 1, 0, 1, &reply, &count), 0);
    EXPECT_EQ(count, GetParam().count);
    // The reply buffer belongs to the caller, who releases it with free.
    std::free(reply);
    EXPECT_EQ(dbl::S().exchanges[0].req_kind, REQ_GET);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ListTest,
                         ::testing::Values(list_case{"b400", 400, 2}, list_case{"b376", 376, 2},
                                           list_case{"b200", 200, 1}, list_case{"b100", 100, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RequestTest, ShortPagedReplyEndsTheListWithoutBeingRead) {
    test::context ctx;
    // 100 bytes are less than one record. The valid reply queued after it must stay unused, as the
    // single exchange below shows.
    dbl::S().replies.push_back({0, std::vector<uint8_t>(100, 0xAB)});
    dbl::S().replies.push_back({0, test::proc_record({})});
    rv::pager p;
    rv::pager_start(&p, ctx.get(), 0, 0, 0, nullptr, 1, NODE_LOCAL, PROC_INFO_REC_SIZE);
    EXPECT_FALSE(rv::pager_next(&p));
    EXPECT_EQ(p.record, nullptr);
    EXPECT_EQ(dbl::S().exchanges.size(), 1u);
}

TEST_F(RequestTest, FirstExchangeWithoutRecordEndsTheList) {
    test::context ctx;
    rv::pager p;
    rv::pager_start(&p, ctx.get(), 0, 0, 0, nullptr, 1, NODE_LOCAL, PROC_INFO_REC_SIZE);
    EXPECT_FALSE(rv::pager_next(&p));
    // Running out of records is a normal end, so the last result is 0 and not an error.
    EXPECT_EQ(p.last_result, 0);
}

} // namespace
