// The platform's client functions against an agent in this process that answers as scripted:
// what they make of short and empty answers.
#include <runview/host_transport.h>
#include <runview/platform.h>
#include <runview/records.h>
#include <runview/wire.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Answers every request with a well-formed reply carrying this body.
std::vector<uint8_t> g_body;

int answer(const uint8_t *, size_t, std::vector<uint8_t> &reply, void *) {
    rvw::encode_reply(reply, 0, g_body.data(), static_cast<uint32_t>(g_body.size()));
    return 0;
}

class ClientFunctionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rvp::transport_set_embedded(answer, nullptr);
        q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
        ASSERT_NE(q, RV_NO_QUEUE);
    }
    void TearDown() override {
        mts_unbind(q, 0);
        rvp::transport_set_embedded(nullptr, nullptr);
    }
    uint32_t q = RV_NO_QUEUE;
};

TEST_F(ClientFunctionsTest, DirectoryEntriesTheAnswerLacksAreZero) {
    g_body.assign(MODULE_ENTRY_SIZE + 3, 0x11); // one whole entry and a piece of the next
    std::vector<uint8_t> entries(3 * MODULE_ENTRY_SIZE + 1, 0xEE);
    ASSERT_EQ(pfm_get_all_modules_in_chassis(q, entries.data(), 3), 0);
    for (size_t i = 0; i < MODULE_ENTRY_SIZE + 3; ++i) EXPECT_EQ(entries[i], 0x11) << i;
    for (size_t i = MODULE_ENTRY_SIZE + 3; i < 3 * MODULE_ENTRY_SIZE; ++i) EXPECT_EQ(entries[i], 0) << i;
    EXPECT_EQ(entries[3 * MODULE_ENTRY_SIZE], 0xEE) << "written past the directory";
}

TEST_F(ClientFunctionsTest, DirectoryOfNoEntriesNeedsNoArray) {
    for (size_t body : {0u, 16u}) {
        g_body.assign(body, 0x11);
        EXPECT_EQ(pfm_get_all_modules_in_chassis(q, nullptr, 0), 0) << body;
    }
}

} // namespace
