// Bad input at the agent's socket: garbage, truncated and oversized messages get error replies
// and a log line, and the agent goes on serving, on the same connection too.
#include "harness.h"

#include <runview/host_transport.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs an agent with an empty configuration for each test and holds one raw connection to it
// beside the client library, so that a test can send bytes the library would not build. request()
// makes a well-formed message, the test damages it, and raw() sends it and gives back the status
// of the reply.
class RobustnessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(it::start_agent(dir, "", agent)) << rig::read_text(dir.path + "/agent.log");
        // A SOCK_SEQPACKET socket keeps message borders: one send is one request, so a truncated
        // message cannot run into the next one.
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address is zeroed and at most its size less one is copied, which keeps the path
        // terminated; a longer path would be cut.
        std::strncpy(addr.sun_path, agent.socket.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        // The oversized case has to leave in a single send, and the kernel refuses a message
        // larger than the send buffer instead of splitting it.
        int big = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
    void TearDown() override {
        close(fd);
        rig::stop_agent(agent);
    }
    // Sends raw bytes and returns the reply's status; -1 when no well-formed reply came.
    int64_t raw(const std::vector<uint8_t> &msg) {
        // A failed send gives -2 and twenty seconds without a reply give -3, so a failing test
        // tells these from a malformed reply. MSG_NOSIGNAL turns a connection closed by the agent
        // into an error here; SIGPIPE would end the whole test program.
        if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) return -2;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) return -3;
        uint8_t buf[70000];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        rvw::rep_header h;
        const uint8_t *body;
        // n is tested before the cast, since -1 would become a huge length.
        if (n < 0 || rvw::decode_reply(buf, static_cast<size_t>(n), &h, &body) != rvw::DECODE_OK) return -1;
        return h.status;
    }
    // The body is all zeros and its length in the header is true, so whatever a case changes
    // afterwards is the one thing wrong with the message.
    std::vector<uint8_t> request(uint32_t opcode, uint32_t kind, size_t body_len) {
        std::vector<uint8_t> body(body_len, 0), msg;
        rvw::encode_request(msg, opcode, kind, 0, NODE_LOCAL, body.data(), static_cast<uint32_t>(body_len));
        return msg;
    }
    rig::temp_dir dir{"rvagent-test"};
    rig::agent_process agent;
    int fd = -1;
};

TEST_F(RobustnessTest, BadMessagesGetErrorRepliesAndTheAgentGoesOn) {
    std::vector<uint8_t> truncated = request(3621, REQ_GETNEXT, 80);
    truncated.resize(60); // the header still claims 80 bytes of body
    std::vector<uint8_t> short_header = request(3612, REQ_GET, 0);
    short_header.resize(10);
    std::vector<uint8_t> wrong_version = request(3612, REQ_GET, 0);
    // The version is the first big-endian word of the header.
    rvw::put_be32(wrong_version.data(), 99);
    std::vector<uint8_t> garbage(333);
    // A fixed pattern (11, 48, 85, 122 and so on, modulo 256) makes a failure repeatable, which
    // random bytes would not.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37 + 11);
    // Only its size is wrong, so it must get its own status and not the one for a malformed
    // message.
    std::vector<uint8_t> oversized = request(3621, REQ_GETNEXT, 70000);
    std::vector<uint8_t> trailing = request(rvw::OP_PING, REQ_GET, 0);
    trailing.push_back(0); // a byte after the body the header announces

    struct bad_case {
        const char *what;
        std::vector<uint8_t> msg;
        int64_t status;
    } cases[] = {
        {"garbage", garbage, RVE_BAD_MESSAGE},
        {"empty", {}, RVE_BAD_MESSAGE},
        {"trailing byte", trailing, RVE_BAD_MESSAGE},
        {"truncated body", truncated, RVE_BAD_MESSAGE},
        {"short header", short_header, RVE_BAD_MESSAGE},
        {"unknown version", wrong_version, RVE_BAD_MESSAGE},
        {"oversized", oversized, RVE_TOO_LARGE},
        {"request of the wrong size", request(3621, REQ_GETNEXT, 79), RVE_BAD_REQUEST},
        {"unknown info type", [&] {
             // 80 bytes is the size this request needs, as the case with 79 shows, so the refusal
             // can only be for the value at offset 8 of the body.
             std::vector<uint8_t> m = request(3621, REQ_GETNEXT, 80);
             rvw::put_be32(m.data() + rvw::REQ_HEADER_SIZE + 8, 77);
             return m;
         }(), RVE_BAD_REQUEST},
        {"unknown opcode", request(4242, REQ_GET, 0), RVE_UNKNOWN_OPCODE},
        {"wrong kind for statistics", request(3612, REQ_CLEAR, 0), RVE_BAD_REQUEST},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(raw(c.msg), c.status);
        // Replies are matched to requests by order alone, so the ping also catches a second error
        // reply left over from the bad message.
        EXPECT_EQ(raw(request(rvw::OP_PING, REQ_GET, 0)), 0) << "the same connection still serves";
    }
    EXPECT_EQ(it::exchange(3612, REQ_GET, nullptr, 0).rc, 0) << "and so do new ones";
    std::string log = rig::read_text(agent.log);
    // Each phrase has to occur at least once in the log, not once for each case.
    EXPECT_NE(log.find("refused: malformed request"), std::string::npos) << log;
    EXPECT_NE(log.find("refused: oversized request"), std::string::npos) << log;
}

// Each of the eight threads can earn 100 points: one for each of 50 statistics requests and 50 for
// one listing that is not empty. A sum short of 800 hints at which kind failed.
TEST_F(RobustnessTest, ManyShellsAtOnce) {
    std::vector<std::thread> shells;
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t) {
        shells.emplace_back([&ok] {
            for (int i = 0; i < 50; ++i) ok += it::exchange(3612, REQ_GET, nullptr, 0).rc == 0;
            ok += !it::page_listing(4, 1).empty() ? 50 : 0;
        });
    }
    for (std::thread &t : shells) t.join();
    EXPECT_EQ(ok.load(), 8 * 100);
}

// Uses no fixture, because RobustnessTest::SetUp demands an agent that starts. Reasons are matched
// as parts of the log. The one for "colour" ends with a newline right after "unknown setting",
// which proves that no suggestion is made when no known name is close.
TEST(ConfigurationTest, ABadConfigurationStopsTheAgentWithItsReason) {
    struct bad_config {
        const char *text;
        const char *reason;
    } cases[] = {
        {"[agent\nslot = 1\n", "agent.toml"},
        {"[[service]]\nname = \"x\"\ncommand = [\"true\"]\nrestart = \"sometimes\"\n", "restart"},
        {"[[service]]\nname = \"x\"\ncommand = [\"true\"]\n[[service]]\nname = \"x\"\ncommand = [\"true\"]\n", "twice"},
        {"[[service]]\nname = \"x\"\ncommand = [\"true\"]\nvdc = 9\n", "not defined"},
        {"[[service]]\nname = \"x\"\n", "command"},
        {"[agent]\nslot = 0\n", "slot"},
        {"[[service]]\nname = \"x\"\ncommand = [\"true\"]\nuuid = 5000\n", "uuid"},
        // A setting nobody reads is a typo, named with its line.
        {"[agent]\nslot = 1\nsoket = \"/tmp/x.sock\"\n", "agent.toml:3: agent.soket: unknown setting (did you mean \"socket\"?)"},
        {"[[vdc]]\nid = 2\nnmae = \"red\"\n", "agent.toml:3: vdc[0].nmae: unknown setting (did you mean \"name\"?)"},
        {"[[service]]\nname = \"x\"\ncomand = [\"true\"]\n", "agent.toml:3: service[0].comand: unknown setting (did you mean \"command\"?)"},
        {"[[service]]\nname = \"x\"\ncommand = [\"true\"]\ncolour = 3\n", "agent.toml:4: service[0].colour: unknown setting\n"},
        {"slot = 2\n[agnet]\n", "agent.toml:1: slot: unknown setting"},
        {"[agnet]\nslot = 2\n", "agent.toml:1: agnet: unknown table (did you mean \"agent\"?)"},
        {"[agent]\nidle_timeout_s = 0\n", "agent.idle_timeout_s: expected at least 1"},
        {"[agent]\nmax_clients_per_uid = 0\n", "agent.max_clients_per_uid: expected at least 1"},
    };
    for (const bad_config &c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh directory for each case keeps the log of an earlier case from supplying the
        // reason.
        rig::temp_dir dir("rvagent-test");
        rig::agent_process agent;
        EXPECT_FALSE(it::start_agent(dir, c.text, agent));
        EXPECT_EQ(agent.pid, -1) << "it exited";
        std::string log = rig::read_text(dir.path + "/agent.log");
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        rig::stop_agent(agent);
    }
}

// TearDown calls stop_agent once more after this test, so that helper has to accept an agent that
// is already stopped.
TEST_F(RobustnessTest, SigtermStopsTheAgentCleanly) {
    int status = rig::stop_agent(agent);
    // An agent that died of a signal instead of handling it would fail WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string log = rig::read_text(agent.log);
    EXPECT_NE(log.find("started"), std::string::npos);
    EXPECT_NE(log.find("stopped"), std::string::npos);
    EXPECT_NE(access(agent.socket.c_str(), F_OK), 0) << "the socket file is removed";
}

TEST_F(RobustnessTest, NoAgentMeansAFailedBindWithItsCause) {
    // The fixture's agent keeps running; only the path the library connects to changes, so the
    // failure comes from the missing socket file and its cause is ENOENT.
    rvp::transport_set_socket_path(dir.path + "/nobody-here.sock");
    EXPECT_EQ(mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI"), RV_NO_QUEUE);
    EXPECT_EQ(mts_errno_get(0), ENOENT);
    // This call returns a plain number, so its failure shows as zero slots, with the cause in
    // errno.
    EXPECT_EQ(pdb_get_max_slot(), 0u);
    EXPECT_NE(errno, 0);
}

} // namespace
