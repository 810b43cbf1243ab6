// The services' host calls against an agent played by the test (an exchange function in this
// process): paging through more services than one reply holds, and replies that would make the
// client loop or read past a record refused as malformed.
#include <runview/host_services.h>
#include <runview/host_transport.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// How the played agent answers OP_SERVICES.
struct played {
    // The cases below fill these members by position, so their order must stay as it is. The
    // defaults describe an agent that behaves well and has no services.
    uint32_t total = 0;
    size_t per_page = rvw::SERVICES_PER_REPLY;
    bool total_changes = false; // each page claims one more
    bool empty_pages = false;   // pages after the first bring nothing
    size_t extra_bytes = 0;     // a body that is no whole number of records
    int requests = 0;
};
// The exchange function gets no user pointer in these tests, so the script and the request count
// are shared through this global.
played g;

// The request body is the index of the first service wanted, 4 bytes big-endian; the reply body is
// the total followed by whole records. The function returns 0 even when it refuses a request,
// since the refusal travels as the reply's status.
int answer(const uint8_t *request, size_t len, std::vector<uint8_t> &reply, void *) {
    ++g.requests;
    rvw::req_header h;
    const uint8_t *body = nullptr;
    if (rvw::decode_request(request, len, &h, &body) != rvw::DECODE_OK || h.opcode != rvw::OP_SERVICES ||
        h.body_len != 4) {
        rvw::encode_reply(reply, RVE_BAD_REQUEST, nullptr, 0);
        return 0;
    }
    uint32_t first = rvw::get_be32(body);
    // The count was raised on entry, so with a total of 1000 the first page claims 1001 and the
    // second 1002.
    uint32_t total = g.total + (g.total_changes ? static_cast<uint32_t>(g.requests) : 0);
    // An index at or past the total gives no records; without that test the unsigned subtraction
    // would wrap to a huge count.
    size_t n = first < total ? std::min<size_t>(total - first, g.per_page) : 0;
    if (g.empty_pages && first > 0) n = 0;
    // Zeroed, so each name is followed by NULs and the extra bytes are zeros.
    std::vector<uint8_t> out(4 + n * rvw::SERVICE_REC_SIZE + g.extra_bytes, 0);
    rvw::put_be32(out.data(), total);
    for (size_t i = 0; i < n; ++i) {
        uint8_t *rec = out.data() + 4 + i * rvw::SERVICE_REC_SIZE;
        std::string name = "svc" + std::to_string(first + i);
        std::memcpy(rec + offsetof(rvw::service_rec, name), name.data(), name.size());
        rvw::put_be32(rec + offsetof(rvw::service_rec, pid), static_cast<uint32_t>(1000 + first + i));
        rvw::put_be32(rec + offsetof(rvw::service_rec, state), rvw::SERVICE_RUNNING);
        // Needs more than 32 bits, so a client that read only half of the field would show.
        rvw::put_be64(rec + offsetof(rvw::service_rec, exit_time), 0x123456789ull);
    }
    rvw::encode_reply(reply, 0, out.data(), static_cast<uint32_t>(out.size()));
    return 0;
}

class ServicesClient : public testing::Test {
protected:
    void SetUp() override {
        // A fresh script for each test, with the request count back at 0.
        g = played{};
        rvp::transport_set_embedded(answer, nullptr);
    }
    void TearDown() override { rvp::transport_set_embedded(nullptr, nullptr); }
};

TEST_F(ServicesClient, PagesThroughMoreServicesThanOneReplyHolds) {
    // Two full pages and one of 7, hence the three requests expected below.
    g.total = static_cast<uint32_t>(2 * rvw::SERVICES_PER_REPLY + 7);
    std::vector<rvp::service_status> all;
    ASSERT_EQ(rvp::services_list(RV_NO_QUEUE, all), 0);
    ASSERT_EQ(all.size(), g.total);
    EXPECT_EQ(g.requests, 3);
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all[i].name, "svc" + std::to_string(i));
        EXPECT_EQ(all[i].pid, static_cast<int32_t>(1000 + i));
        EXPECT_EQ(all[i].state, rvw::SERVICE_RUNNING);
        EXPECT_EQ(all[i].exit_time, 0x123456789ll);
    }
    g = played{};
    // The vector still holds the services of the first call and must come back empty. One request
    // is needed even so, to learn that the total is 0.
    ASSERT_EQ(rvp::services_list(RV_NO_QUEUE, all), 0);
    EXPECT_TRUE(all.empty());
    EXPECT_EQ(g.requests, 1);
}

// The first two agents give a sound first page and go wrong on the second: the total moves from
// 1001 to 1002, or no record comes after 100 of 1000. The other two are refused on their first
// page: four records for a total of 3, and three records with 5 bytes left over.
TEST_F(ServicesClient, RepliesThatWouldLoopOrMisreadAreMalformed) {
    struct bad {
        const char *what;
        played agent;
    } cases[] = {
        {"a total that changes between pages", {1000, 100, true, false, 0, 0}},
        {"a page that brings nothing before the total", {1000, 100, false, true, 0, 0}},
        {"more records than the total", {3, 100, false, false, rvw::SERVICE_REC_SIZE, 0}},
        {"a body that is no whole number of records", {3, 100, false, false, 5, 0}},
    };
    for (const bad &c : cases) {
        SCOPED_TRACE(c.what);
        g = c.agent;
        std::vector<rvp::service_status> all;
        EXPECT_EQ(rvp::services_list(RV_NO_QUEUE, all), RVE_BAD_MESSAGE);
        // A client that kept asking for the rest would pass this bound; it must give up on the
        // page that is wrong.
        EXPECT_LE(g.requests, 2);
    }
}

} // namespace
