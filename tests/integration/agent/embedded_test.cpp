// The agent in the test's own process, as the shell runs it when no daemon answers.
#include "harness.h"

#include <rvagent/agent.h>
#include <runview/host_transport.h>
#include <runview/rv_errors.h>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Runs an embedded agent inside the test process and drives it through the same client calls used
// against a daemon. The fixture creates and starts the agent, then registers a callback that hands
// requests straight to it, with this process's own uid, gid and pid as the peer. The tests share
// nothing but that transport hook, which has to be cleared before the agent goes.
int in_process(const uint8_t *request, size_t len, std::vector<uint8_t> &reply, void *user) {
    rva::agent_handle(static_cast<rva::agent *>(user), request, len,
                      rva::peer{getuid(), getgid(), getpid()}, reply);
    return 0;
}

class EmbeddedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string err;
        a = rva::agent_create_embedded(err);
        ASSERT_NE(a, nullptr) << err;
        ASSERT_TRUE(rva::agent_start(a, err)) << err;
        // No daemon can listen at this path, so a real agent on the machine cannot answer in place
        // of the embedded one.
        rvp::transport_set_socket_path("/nonexistent/rvagent.sock");
        rvp::transport_set_embedded(in_process, a);
    }
    void TearDown() override {
        // Unhooked first: the callback holds the raw agent pointer, which dangles once the agent
        // is destroyed.
        rvp::transport_set_embedded(nullptr, nullptr);
        rva::agent_destroy(a);
    }
    rva::agent *a = nullptr;
};

TEST_F(EmbeddedTest, ListsThisProcessWithoutAnyDaemon) {
    EXPECT_NE(rvp::transport_probe(200), 0) << "no agent at the socket";
    std::vector<it::proc_row> rows = it::page_listing(0, 1);
    bool found = false;
    for (const it::proc_row &r : rows) found = found || r.pid == static_cast<uint32_t>(getpid());
    EXPECT_TRUE(found);
    it::reply stats = it::exchange(3612, REQ_GET, nullptr, 0);
    EXPECT_EQ(stats.rc, 0);
    EXPECT_EQ(stats.body.size(), 144u);
    rvp::agent_role role{};
    ASSERT_EQ(rvp::transport_get_role(&role), 0);
    EXPECT_EQ(role.on_sup, 1u);
    EXPECT_EQ(role.slot, 1u);
    EXPECT_EQ(pdb_get_max_slot(), 1u);
    EXPECT_EQ(get_max_allowed_vdc(), 1u);
}

TEST_F(EmbeddedTest, NoServicesMeansEmptyLists) {
    std::vector<uint8_t> req = it::info_request(1, 0, 1, 1);
    it::reply r = it::exchange(3621, REQ_GET, req.data(), 80);
    // An empty list is a success without a body, not an error.
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.null_reply);
    EXPECT_TRUE(it::page_log(5, 1).empty());
    EXPECT_TRUE(it::page_listing(0, 2).empty());
}

TEST_F(EmbeddedTest, AnInvalidQueueIsAFailedExchange) {
    void *reply = nullptr;
    uint32_t len = 0;
    uint8_t ctx[64];
    // The reply pointer and length must come back as null and 0, so a caller has nothing to free.
    EXPECT_EQ(cmi_req_resp(3612, REQ_GET, nullptr, &reply, &len, ctx, ctx, 91, 0xFFFFFFFF, 5), RVE_BAD_QUEUE);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(cmi_req_resp(3612, REQ_GET, nullptr, &reply, &len, ctx, ctx, 91, 12345678, 5), RVE_BAD_QUEUE);
}

} // namespace
