// Listings in bulk between a router and a module server over loopback tcp: a module whose agent
// is a stand-in with a listing of known records, answers small enough that a listing takes many.
#include "chassis_fixture.h"
#include "chassis_internal.h"
#include "listing_wire.h"

#include <runview/records.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>
#include <zmq.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

constexpr uint32_t NODE = 0x0302; // the line card in slot 3
constexpr uint32_t KEY = 77;      // the stand-in's cursor key

// The stand-in agent: records of pids 1 to count (count to 1 for the sorted CPU listing), all
// of one listing; the page after pid fail_after fails.
struct fake_agent {
    uint32_t count = 0;
    uint32_t fail_after = 0; // 0: never
    // Counts each request the handler gets, refused ones and the empty end page included. Atomic
    // since the handler need not run on the test's own thread: OldModuleTest calls it from its
    // serve thread.
    std::atomic<int> pages{0};
};

void fake_handle(void *user, const uint8_t *request, size_t len, std::vector<uint8_t> &reply) {
    auto &a = *static_cast<fake_agent *>(user);
    ++a.pages;
    rvw::req_header h;
    const uint8_t *body = nullptr;
    // The body length is checked along with the decode because three words are read from the body
    // just below with no check of their own.
    if (rvw::decode_request(request, len, &h, &body) != rvw::DECODE_OK || h.body_len != SYSMGR_INFO_REQ_SIZE) {
        rvw::encode_reply(reply, RVE_BAD_REQUEST, nullptr, 0);
        return;
    }
    uint32_t ca = get_be32(body), cb = get_be32(body + 4), type = get_be32(body + 8);
    bool sorted = type == INFO_CPU_SORTED;
    // The cursor on pid fail_after is refused before a record is built, so with fail_after 50 the
    // record of pid 50 is still handed out and the request after it gets RVE_UNAVAILABLE.
    if (a.fail_after != 0 && cb == a.fail_after) {
        rvw::encode_reply(reply, RVE_UNAVAILABLE, nullptr, 0);
        return;
    }
    // The place after the cursor's pid in this listing's order.
    uint32_t index = ca == 0 && cb == 0 ? 0 : sorted ? a.count - cb + 1 : cb;
    // With a count of 1000, a cursor at pid 5 gives index 5 and so pid 6; in the sorted listing a
    // cursor at pid 998 gives index 3 and so pid 997. The last record's cursor (pid 1000, or pid 1
    // when sorted) gives index 1000: the end is status 0 with no body.
    if (index >= a.count) {
        rvw::encode_reply(reply, 0, nullptr, 0);
        return;
    }
    proc_info_rec rec;
    std::memset(&rec, 0, sizeof rec);
    uint32_t pid = sorted ? a.count - index : index + 1;
    put_be32(&rec.word0, index + 1);
    put_be32(&rec.cursor_key, KEY);
    put_be32(&rec.pid, pid);
    std::snprintf(rec.name, sizeof rec.name, "p%u", pid);
    rvw::encode_reply(reply, 0, &rec, sizeof rec);
}

// Asks for the record after the cursor (ca, cb); 0, 0 asks for the first. Cursor and type must sit
// in the first three words, where fake_handle reads them.
std::vector<uint8_t> get_next(uint32_t type, uint32_t ca, uint32_t cb) {
    uint8_t body[SYSMGR_INFO_REQ_SIZE] = {};
    put_be32(body, ca);
    put_be32(body + 4, cb);
    put_be32(body + 8, type);
    put_be32(body + 12, 1);
    std::vector<uint8_t> req;
    rvw::encode_request(req, OPCODE_PROC_INFO, REQ_GETNEXT, 91, NODE, body, sizeof body);
    return req;
}

struct paged {
    std::vector<uint32_t> pids;
    int rc = 0;          // the router's code that ended it
    uint32_t status = 0; // the reply's status that ended it
};

// Walks a listing as a caller would: each request carries the key and pid of the record before it,
// until the router fails, the status is not 0 or the reply is empty. A listing that ran to its end
// leaves both rc and status 0.
paged page_all(rvc::router *r, uint32_t type) {
    paged p;
    uint32_t ca = 0, cb = 0;
    // The bound stops a walk whose cursor no longer moves forward, which would otherwise loop for
    // good.
    for (int guard = 0; guard < 100000; ++guard) {
        std::vector<uint8_t> req = get_next(type, ca, cb), reply;
        p.rc = rvc::router_route(r, NODE, req.data(), req.size(), reply);
        rvw::rep_header h{};
        const uint8_t *rec = nullptr;
        if (p.rc != 0) break;
        // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in
        // a function that returns one.
        EXPECT_EQ(rvw::decode_reply(reply.data(), reply.size(), &h, &rec), rvw::DECODE_OK);
        p.status = h.status;
        if (h.status != 0 || h.length == 0) break;
        EXPECT_EQ(h.length, PROC_INFO_REC_SIZE);
        ca = get_be32(rec + offsetof(proc_info_rec, cursor_key));
        cb = get_be32(rec + offsetof(proc_info_rec, pid));
        p.pids.push_back(cb);
    }
    return p;
}

struct ListingRouteTest : ::testing::Test {
    rig::temp_dir dir{"rvchassis-listing"};
    ct::key_files sup = ct::make_keys(dir, "sup");
    ct::key_files m3 = ct::make_keys(dir, "m3");
    fake_agent agent;
    rvc::server *s3 = nullptr;
    rvc::router *r = nullptr;

    // The server is created first because it binds a wildcard port: the router's config needs the
    // endpoint it really got. Each side's config also names the other's key.
    void start(uint32_t count, uint32_t fail_after = 0) {
        agent.count = count;
        agent.fail_after = fail_after;
        rvc::config mc;
        mc.listen = "tcp://127.0.0.1:*";
        mc.public_key_file = m3.pub;
        mc.secret_key_file = m3.sec;
        mc.supervisor_keys = {sup.key};
        std::string err;
        s3 = rvc::server_create(mc, fake_handle, &agent, err);
        ASSERT_NE(s3, nullptr) << err;
        rvc::config cfg = ct::supervisor_config(sup, 4);
        cfg.max_message = 4096; // 21 records an answer
        ct::add_module(cfg, 3, 2, rvc::server_endpoint(s3), m3.key);
        r = rvc::router_create(cfg, err);
        ASSERT_NE(r, nullptr) << err;
    }
    // Runs before the fixture's members are destroyed, so the server goes while the agent it was
    // given a pointer to still exists.
    void TearDown() override {
        rvc::router_destroy(r);
        rvc::server_destroy(s3);
    }
};

TEST_F(ListingRouteTest, ListingThroughManyAnswersIsWholeAndEachRecordAskedOnce) {
    start(1000);
    for (uint32_t type : {INFO_CPU, INFO_CPU_SORTED}) {
        SCOPED_TRACE(type);
        // Both listings go through the same router. The count starts again at 0 so that the second
        // one must also cost 1001 pages: records kept from the first must not answer it.
        agent.pages = 0;
        paged p = page_all(r, type);
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.status, 0u);
        ASSERT_EQ(p.pids.size(), 1000u);
        for (uint32_t i = 0; i < 1000; ++i)
            ASSERT_EQ(p.pids[i], type == INFO_CPU_SORTED ? 1000 - i : i + 1) << "row " << i;
        // The module's agent paged each record once, and once more to see the end.
        EXPECT_EQ(agent.pages.load(), 1001);
    }
}

TEST_F(ListingRouteTest, CursorOutsideTheKeptRecordsGoesOnFromTheModule) {
    start(100);
    std::vector<uint8_t> first = get_next(INFO_CPU, 0, 0), reply;
    ASSERT_EQ(rvc::router_route(r, NODE, first.data(), first.size(), reply), 0);
    // Kept: pids 1 to 21. Cursors beyond them, before them and at the end are each answered
    // right, from the kept records or from the module.
    for (uint32_t after : {60u, 5u, 99u, 100u}) {
        SCOPED_TRACE(after);
        std::vector<uint8_t> req = get_next(INFO_CPU, KEY, after);
        ASSERT_EQ(rvc::router_route(r, NODE, req.data(), req.size(), reply), 0);
        rvw::rep_header h{};
        const uint8_t *rec = nullptr;
        ASSERT_EQ(rvw::decode_reply(reply.data(), reply.size(), &h, &rec), rvw::DECODE_OK);
        ASSERT_EQ(h.status, 0u);
        if (after == 100) {
            EXPECT_EQ(h.length, 0u) << "the end";
        } else {
            ASSERT_EQ(h.length, PROC_INFO_REC_SIZE);
            EXPECT_EQ(get_be32(rec + offsetof(proc_info_rec, pid)), after + 1);
        }
    }
}

TEST_F(ListingRouteTest, ModulesFailureMidListingReachesTheCallerAfterTheRecordsBeforeIt) {
    start(100, 50);
    paged p = page_all(r, INFO_PROCESSES);
    // The failure comes as the reply's status, not as a code of the router, so rc stays 0 while
    // status tells why the walk ended.
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.status, static_cast<uint32_t>(RVE_UNAVAILABLE));
    ASSERT_EQ(p.pids.size(), 50u);
    EXPECT_EQ(p.pids.back(), 50u);
}

// How the module in the socket below answers a listing request.
enum class bulk_answer {
    unknown,    // as an unknown message: a module agent from before listings in bulk
    wrong_type, // with a reply of another type than the listing's
    good,       // with its records
};

// A module on a socket of the test's own, whose listing requests are answered as bad_answers
// says (one entry for each of the first ones, then `good`, or `unknown` with none given).
struct OldModuleTest : ::testing::Test {
    void *ctx = zmq_ctx_new();
    void *sock = nullptr;
    std::atomic<bool> stop{false};
    std::thread thread;
    fake_agent agent;
    std::atomic<int> listing_requests{0};
    std::atomic<int> record_requests{0};
    std::vector<bulk_answer> bad_answers;
    rvc::router *r = nullptr;

    bulk_answer answer_to(int nth) const {
        if (bad_answers.empty()) return bulk_answer::unknown;
        return nth < static_cast<int>(bad_answers.size()) ? bad_answers[static_cast<size_t>(nth)] : bulk_answer::good;
    }

    void SetUp() override {
        agent.count = 30;
        sock = zmq_socket(ctx, ZMQ_ROUTER);
        int linger = 0;
        zmq_setsockopt(sock, ZMQ_LINGER, &linger, sizeof linger);
        ASSERT_EQ(zmq_bind(sock, "tcp://127.0.0.1:*"), 0);
        char endpoint[256] = {};
        size_t n = sizeof endpoint - 1;
        zmq_getsockopt(sock, ZMQ_LAST_ENDPOINT, endpoint, &n);
        thread = std::thread([this] { serve(); });
        rvc::config cfg;
        cfg.slot_count = 4;
        cfg.insecure = true;
        cfg.deadline_ms = 1500;
        ct::add_module(cfg, 3, 2, endpoint, "");
        std::string err;
        r = rvc::router_create(cfg, err);
        ASSERT_NE(r, nullptr) << err;
    }
    void serve() {
        while (!stop.load()) {
            zmq_pollitem_t item{sock, 0, ZMQ_POLLIN, 0};
            if (zmq_poll(&item, 1, 50) <= 0) continue;
            rvc::frames f;
            while (rvc::recv_frames(sock, f) > 0) {
                rvc::envelope e{};
                if (f.count != 3 || !rvc::env_decode(f.part[1].data(), f.part[1].size(), e)) continue;
                std::vector<uint8_t> body;
                uint8_t type = rvc::ENV_REPLY;
                const auto *in = reinterpret_cast<const uint8_t *>(f.part[2].data());
                if (e.type == rvc::ENV_REQUEST) {
                    ++record_requests;
                    fake_handle(&agent, in, f.part[2].size(), body);
                } else if (e.type == rvc::ENV_PING) {
                    type = rvc::ENV_PONG;
                } else {
                    switch (answer_to(listing_requests++)) {
                    case bulk_answer::unknown:
                        type = rvc::ENV_ERROR;
                        body.resize(4);
                        put_be32(body.data(), RVE_BAD_MESSAGE);
                        break;
                    case bulk_answer::wrong_type: type = rvc::ENV_PONG; break;
                    case bulk_answer::good:
                        type = rvc::ENV_LISTING_REPLY;
                        rvc::page_listing_locally(fake_handle, &agent, in, f.part[2].size(), 4096, body);
                        break;
                    }
                }
                auto env = rvc::env_encode(type, e.seq);
                zmq_send(sock, f.part[0].data(), f.part[0].size(), ZMQ_SNDMORE);
                zmq_send(sock, env.data(), env.size(), ZMQ_SNDMORE);
                zmq_send(sock, body.data(), body.size(), 0);
            }
        }
    }
    void TearDown() override {
        rvc::router_destroy(r);
        stop.store(true);
        if (thread.joinable()) thread.join();
        zmq_close(sock);
        zmq_ctx_term(ctx);
    }
};

TEST_F(OldModuleTest, IsPagedRecordByRecord) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        paged p = page_all(r, INFO_CPU);
        EXPECT_EQ(p.rc, 0) << p.rc;
        ASSERT_EQ(p.pids.size(), 30u);
        EXPECT_EQ(p.pids.back(), 30u);
    }
    EXPECT_EQ(listing_requests.load(), 2) << "asked in bulk once a listing, then record by record";
}

// One malformed answer to a listing request: that listing goes on record by record, whole; the
// next listing of the slot is asked in bulk again and answered so, from the first request on.
TEST_F(OldModuleTest, OneMalformedBulkAnswerCostsOneListingOnly) {
    for (bulk_answer bad : {bulk_answer::unknown, bulk_answer::wrong_type}) {
        SCOPED_TRACE(bad == bulk_answer::unknown ? "answered as unknown" : "a reply of another type");
        bad_answers = {bad};
        listing_requests.store(0);
        record_requests.store(0);
        paged first = page_all(r, INFO_CPU);
        EXPECT_EQ(first.rc, 0) << first.rc;
        EXPECT_EQ(first.pids.size(), 30u);
        EXPECT_EQ(listing_requests.load(), 1);
        int by_record = record_requests.load();
        EXPECT_GE(by_record, 30) << "the malformed answer's listing went record by record";
        paged next = page_all(r, INFO_CPU);
        EXPECT_EQ(next.rc, 0) << next.rc;
        ASSERT_EQ(next.pids.size(), 30u);
        EXPECT_EQ(next.pids.back(), 30u);
        EXPECT_EQ(record_requests.load(), by_record) << "the next listing went in bulk";
        EXPECT_EQ(listing_requests.load(), 3) << "30 records at 21 an answer";
    }
}

} // namespace
