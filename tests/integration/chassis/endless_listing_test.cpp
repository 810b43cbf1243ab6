// A module that never ends a listing (every page holds new pids) behind a real supervisor
// agent: rvsh's listing stops at the bound of rows it was given and says so, with and without
// "| count", instead of holding ever more rows.
#include "chassis_rig.h"
#include "modules_online.h"

#include <rvchassis/chassis.h>
#include <runview/host_transport.h>
#include <runview/records.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

constexpr int SLOTS = 3;
constexpr uint32_t MAX_ROWS = 20000; // about four bulk answers

// Answers every page of a process listing with a process it never listed before.
struct endless_module {
    std::atomic<uint32_t> next_pid{1};
};

void endless_handle(void *user, const uint8_t *request, size_t len, std::vector<uint8_t> &reply) {
    auto &m = *static_cast<endless_module *>(user);
    rvw::req_header h;
    const uint8_t *body = nullptr;
    if (rvw::decode_request(request, len, &h, &body) != rvw::DECODE_OK || h.opcode != OPCODE_PROC_INFO ||
        h.req_kind != REQ_GETNEXT) {
        rvw::encode_reply(reply, RVE_UNKNOWN_OPCODE, nullptr, 0);
        return;
    }
    proc_info_rec rec;
    std::memset(&rec, 0, sizeof rec);
    uint32_t pid = m.next_pid++;
    put_be32(&rec.cursor_key, 1);
    put_be32(&rec.pid, pid);
    std::snprintf(rec.name, sizeof rec.name, "endless%u", pid);
    rvw::encode_reply(reply, 0, &rec, sizeof rec);
}

size_t rows_of(const std::string &out) {
    size_t n = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) n += line.find("endless") != std::string::npos;
    return n;
}

struct EndlessListingTest : ::testing::Test {
    rig::chassis c;
    endless_module module;
    rvc::server *server = nullptr;

    void SetUp() override {
        std::string err;
        ASSERT_TRUE(rig::start(c, {}, SLOTS, err)) << err;
        rig::node fake;
        fake.slot = 3;
        fake.dir = c.dir + "/m3";
        std::string base = c.dir + "/m3";
        ASSERT_TRUE(rig::keygen(base, fake.key, err)) << err;
        rvc::config cfg;
        cfg.listen = "tcp://127.0.0.1:*";
        cfg.public_key_file = base + ".pub";
        cfg.secret_key_file = base + ".key";
        cfg.supervisor_keys = {c.sup.key};
        server = rvc::server_create(cfg, endless_handle, &module, err);
        ASSERT_NE(server, nullptr) << err;
        fake.endpoint = rvc::server_endpoint(server);
        c.modules.push_back(fake);
        rig::stop_agent(c.sup);
        ASSERT_TRUE(rig::start_supervisor(c, c.sup, SLOTS, "", {}, err)) << err;
        rvp::transport_set_socket_path(c.sup.socket);
        ASSERT_TRUE(rig::wait_until([] { return rig::modules_online({3}, SLOTS); })) << rig::read_text(c.sup.log);
    }
    void TearDown() override {
        rig::stop(c);
        rvc::server_destroy(server);
    }
};

TEST_F(EndlessListingTest, ListingStopsAtTheBoundOfRowsAndSaysSo) {
    const std::string says = "% output incomplete: module 3: the listing went on past the bound of rows (" +
                             std::to_string(MAX_ROWS) + ", --max-rows)";
    for (const char *filter : {"", " | count"}) {
        SCOPED_TRACE(std::string("show processes cpu module 3") + filter);
        std::string out;
        std::vector<std::string> argv = {"--max-rows", std::to_string(MAX_ROWS), "-c",
                                         std::string("show processes cpu module 3") + filter};
        int rc = rig::run_rvsh_args(c.sup.socket, argv, out);
        EXPECT_EQ(rc, 3) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
        EXPECT_NE(out.find(says), std::string::npos) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
        if (*filter == '\0') {
            EXPECT_EQ(rows_of(out), MAX_ROWS);
        } else {
            EXPECT_LE(std::atol(out.c_str()), static_cast<long>(MAX_ROWS) + 50) << "the count of what was listed";
        }
    }
}

} // namespace
