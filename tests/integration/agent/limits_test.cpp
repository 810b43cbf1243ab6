// What keeps one peer from spoiling the agent for the others: one agent per state directory and
// per socket, an idle deadline, listings owned by their connection, a log limited per uid.
#include "harness.h"

#include <runview/host_transport.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

int connect_to(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The reply's status to a message sent on fd; -1 when none came. A refused connection's reply
// may wait there already: the send then meets the agent's close, or the agent closes with the
// message unread, which the first receive reports (ECONNRESET) before the reply.
int64_t status_of(int fd, const std::vector<uint8_t> &msg) {
    [[maybe_unused]] ssize_t sent = send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    uint8_t buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == ECONNRESET) n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n >= static_cast<ssize_t>(rvw::REP_HEADER_SIZE) ? rvw::get_be32(buf) : -1;
}

std::vector<uint8_t> ping() {
    std::vector<uint8_t> m;
    rvw::encode_request(m, rvw::OP_PING, REQ_GET, 0, NODE_LOCAL, nullptr, 0);
    return m;
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// One listing row asked on a queue of the caller's own (so, on one connection).
it::proc_row row_on(uint32_t q, uint32_t cursor_a, uint32_t cursor_b, bool &got) {
    std::vector<uint8_t> req = it::info_request(cursor_a, cursor_b, 0, 1);
    void *rep = nullptr;
    uint32_t len = 80;
    uint8_t ctx[64] = {};
    int rc = cmi_req_resp(3621, REQ_GETNEXT, req.data(), &rep, &len, ctx, ctx, 91, q, 10);
    got = rc == 0 && rep != nullptr && len >= 188;
    it::proc_row row{};
    if (got) row = it::parse_proc(static_cast<uint8_t *>(rep));
    std::free(rep);
    return row;
}

struct held_queue {
    uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
    held_queue() = default;
    held_queue(const held_queue &) = delete;
    held_queue &operator=(const held_queue &) = delete;
    ~held_queue() {
        if (q != RV_NO_QUEUE) mts_unbind(q, 0);
    }
};

class LimitsTest : public ::testing::Test {
  protected:
    void start(const std::string &config) {
        ASSERT_TRUE(it::start_agent(dir, config, agent)) << rig::read_text(dir.path + "/agent.log");
    }
    void TearDown() override { rig::stop_agent(agent); }
    rig::temp_dir dir{"rvagent-test"};
    rig::agent_process agent;
};

TEST_F(LimitsTest, AnIdleConnectionIsClosedAndTheClientGoesOnOnANewOne) {
    start("[agent]\nidle_timeout_s = 1\n");
    int idle = connect_to(agent.socket), busy = connect_to(agent.socket);
    ASSERT_GE(idle, 0);
    ASSERT_EQ(status_of(idle, ping()), 0);
    held_queue q;
    ASSERT_NE(q.q, RV_NO_QUEUE);
    ASSERT_EQ(it::exchange(rvw::OP_PING, REQ_GET, nullptr, 0).rc, 0);
    // The busy one keeps asking well within the deadline; the idle one gets hung up on.
    bool closed = rig::wait_until([&] {
        EXPECT_EQ(status_of(busy, ping()), 0) << "a connection in use stays";
        pollfd p{idle, POLLIN, 0};
        return poll(&p, 1, 200) == 1 && (p.revents & POLLHUP) != 0;
    });
    EXPECT_TRUE(closed);
    // The platform's queues idled as long: their next exchange goes on a new connection.
    bool got = false;
    row_on(q.q, 0, 0, got);
    EXPECT_TRUE(got);
    EXPECT_EQ(it::exchange(rvw::OP_PING, REQ_GET, nullptr, 0).rc, 0);
    close(idle);
    close(busy);
}

// A listing's snapshot belongs to its connection: another connection's listings never push it
// out (each connection keeps its own few), and once its connection is gone the listing goes on
// after the last pid it gave, in a new snapshot, without giving that pid again.
TEST_F(LimitsTest, ListingsBelongToTheirConnection) {
    start("");
    uint32_t key = 0, after = 0;
    {
        held_queue mine, other;
        bool got = false;
        it::proc_row first = row_on(mine.q, 0, 0, got);
        ASSERT_TRUE(got);
        std::vector<it::proc_row> others;
        for (int i = 0; i < 20; ++i) {
            others.push_back(row_on(other.q, 0, 0, got));
            ASSERT_TRUE(got);
        }
        it::proc_row second = row_on(mine.q, first.cursor_key, first.pid, got);
        ASSERT_TRUE(got);
        EXPECT_EQ(second.cursor_key, first.cursor_key) << "still its own snapshot";
        EXPECT_GT(second.pid, first.pid);
        it::proc_row again = row_on(other.q, others[0].cursor_key, others[0].pid, got);
        EXPECT_NE(again.cursor_key, others[0].cursor_key) << "a connection keeps only its last few";
        key = second.cursor_key;
        after = second.pid;
    }
    rvp::transport_set_socket_path(agent.socket); // no connection kept from before
    held_queue fresh;
    bool got = false;
    it::proc_row next = row_on(fresh.q, key, after, got);
    ASSERT_TRUE(got);
    EXPECT_GT(next.pid, after) << "the listing goes on after the pid it gave last, not with it";
    EXPECT_NE(next.cursor_key, key);
    EXPECT_NE(rig::read_text(agent.log).find("listing " + std::to_string(key) + " expired"), std::string::npos);
}

// A user's connections are taken up to max_clients_per_uid exactly: the one past it is refused,
// and once one of them is closed there is room for another.
TEST_F(LimitsTest, AUsersConnectionsAreTakenUpToItsCapExactly) {
    rig::user u;
    std::string why;
    if (!rig::test_user("rvtest1", u, why)) GTEST_SKIP() << why;
    constexpr int CAP = 3;
    start("[agent]\nmax_clients_per_uid = " + std::to_string(CAP) + "\n");
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    const std::string socket_path = agent.socket;
    pid_t child = rig::fork_as(u, [&] {
        // The status of a ping on each connection, opened one after the other and all kept.
        std::vector<int> held;
        std::vector<int64_t> statuses;
        for (int i = 0; i <= CAP; ++i) {
            held.push_back(connect_to(socket_path));
            statuses.push_back(held.back() < 0 ? -2 : status_of(held.back(), ping()));
        }
        close(held.front());
        int again = connect_to(socket_path);
        statuses.push_back(again < 0 ? -2 : status_of(again, ping()));
        ssize_t len = static_cast<ssize_t>(statuses.size() * sizeof(int64_t));
        return write(results[1], statuses.data(), static_cast<size_t>(len)) == len ? 0 : 1;
    });
    ASSERT_GT(child, 0);
    close(results[1]);
    std::vector<int64_t> statuses(CAP + 2, -3);
    ssize_t len = static_cast<ssize_t>(statuses.size() * sizeof(int64_t));
    EXPECT_EQ(read(results[0], statuses.data(), static_cast<size_t>(len)), len);
    close(results[0]);
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's status " << status;
    for (int i = 0; i < CAP; ++i) EXPECT_EQ(statuses[size_t(i)], 0) << "connection " << i + 1 << " of " << CAP;
    EXPECT_EQ(statuses[CAP], RVE_BUSY) << "the connection past the cap";
    EXPECT_EQ(statuses[CAP + 1], 0) << "a connection once one was closed";
    EXPECT_NE(rig::read_text(agent.log).find("already has " + std::to_string(CAP) + " connections (max_clients_per_uid)"),
              std::string::npos)
        << rig::read_text(agent.log);
    EXPECT_EQ(it::exchange(rvw::OP_PING, REQ_GET, nullptr, 0).rc, 0) << "root is not that user";
}

// One peer sending garbage as fast as it can: every request gets its error reply, the log keeps
// a few lines and says how many it dropped, and the count adds up.
TEST_F(LimitsTest, AFloodOfMalformedRequestsLogsABoundedNumberOfLines) {
    start("");
    int fd = connect_to(agent.socket);
    ASSERT_GE(fd, 0);
    const int FLOOD = 100000;
    std::vector<uint8_t> garbage = {1, 2, 3};
    int answered = 0;
    auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < FLOOD; ++i) answered += status_of(fd, garbage) == RVE_BAD_MESSAGE;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(answered, FLOOD);
    close(fd);
    uint64_t dropped = 0;
    size_t shown = 0;
    // The count is said once the peer has been quiet for a second.
    EXPECT_TRUE(rig::wait_until([&] {
        std::string log = rig::read_text(agent.log);
        shown = count_of(log, "refused: malformed request");
        dropped = 0;
        for (size_t at = log.find("dropped "); at != std::string::npos; at = log.find("dropped ", at + 1))
            dropped += std::strtoull(log.c_str() + at + 8, nullptr, 10);
        return shown + dropped == static_cast<uint64_t>(FLOOD);
    })) << shown << " shown, " << dropped << " counted as dropped";
    // A burst of ten, then one a second; a count before each line kept after some were dropped,
    // and one at the end.
    size_t per_second = static_cast<size_t>(seconds) + 2;
    EXPECT_LE(shown, 10 + per_second) << "in " << seconds << " s";
    EXPECT_LE(count_of(rig::read_text(agent.log), "log lines caused by uid"), per_second);
}

// CPU time the process has used, in seconds.
double cpu_seconds(pid_t pid) {
    std::string utime = it::stat_field(pid, 14), stime = it::stat_field(pid, 15);
    return (std::atof(utime.c_str()) + std::atof(stime.c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Out of descriptors, the agent's accept fails while the listener stays readable: it pauses and
// says so instead of spinning, and takes connections again once some are closed.
TEST_F(LimitsTest, AnAcceptThatFailsForWantOfDescriptorsDoesNotSpin) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' own checks need descriptors (UBSan tests memory through a pipe), so "
                    "an agent without any reports false faults";
#endif
    agent = rig::agent_in(dir.path);
    agent.wrapper = {"prlimit", "--nofile=24:24", "--"};
    std::ofstream(agent.config) << "";
    std::string err;
    ASSERT_TRUE(rig::start_agent(agent, err)) << err;
    std::vector<int> held;
    for (int i = 0; i < 40; ++i) {
        int fd = connect_to(agent.socket);
        if (fd >= 0) held.push_back(fd);
    }
    ASSERT_TRUE(rig::wait_until([&] {
        return rig::read_text(agent.log).find("cannot accept connections: Too many open files") != std::string::npos;
    })) << rig::read_text(agent.log);
    double before = cpu_seconds(agent.pid);
    std::this_thread::sleep_for(std::chrono::seconds(1)); // a window to measure, not a wait for a fault
    double used = cpu_seconds(agent.pid) - before;
    EXPECT_LT(used, 0.5) << "the accept loop spins";
    for (int fd : held) close(fd);
    EXPECT_TRUE(rig::wait_until([&] { return rig::agent_answers(agent.socket); })) << rig::read_text(agent.log);
}

const char *const ONE_SERVICE = R"(
[[service]]
name = "once"
command = "echo started >> %s; exec sleep 600"
)";

std::string with_marker(const std::string &marker) {
    char text[512];
    std::snprintf(text, sizeof text, ONE_SERVICE, marker.c_str());
    return text;
}

// The agent raises its limit of open files for its readers' held stat files; its services
// start with the limit it was started with.
TEST_F(LimitsTest, AServiceStartsWithTheLimitOfOpenFilesTheAgentWasStartedWith) {
    std::string marker = dir.file("nofile");
    agent = rig::agent_in(dir.path);
    agent.wrapper = {"prlimit", "--nofile=512:4096", "--"};
    std::ofstream(agent.config) << "[[service]]\nname = \"limits\"\ncommand = \"ulimit -n > " << marker
                                << "; exec sleep 600\"\n";
    std::string err;
    ASSERT_TRUE(rig::start_agent(agent, err)) << err;
    ASSERT_TRUE(rig::wait_until([&] { return rig::read_text(marker) == "512\n"; }))
        << "the service's limit: " << rig::read_text(marker);
    std::string limits = rig::read_text("/proc/" + std::to_string(agent.pid) + "/limits");
    EXPECT_NE(limits.find("Max open files            4096                 4096"), std::string::npos) << limits;
}

// A second rvagent with the same state directory, or the same socket, starts nothing: it exits
// at once with status 1 and says which agent holds what, and the first one serves on.
TEST_F(LimitsTest, ASecondAgentOnTheSameStateOrSocketStartsNothing) {
    std::string marker = dir.file("runs");
    start(with_marker(marker));
    ASSERT_TRUE(rig::wait_until([&] { return rig::read_text(marker) == "started\n"; }));
    rig::temp_dir other("rvagent-test");
    std::string config = other.file("agent.toml");
    std::ofstream(config) << with_marker(marker);
    struct second_case {
        const char *what;
        std::string socket, state, says;
    } cases[] = {
        {"same state directory", other.file("agent.sock"), agent.state,
         "uses the state directory " + agent.state},
        {"same socket", agent.socket, other.file("state"), "serves " + agent.socket},
    };
    for (const second_case &c : cases) {
        SCOPED_TRACE(c.what);
        rig::result r = rig::run({rig::rvagent_path(), "--socket", c.socket, "--config", config,
                                  "--state-dir", c.state}, {}, "", std::chrono::seconds(30));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("cannot start: another rvagent (pid " + std::to_string(agent.pid) + ") " + c.says),
                  std::string::npos) << r.err;
        EXPECT_EQ(rig::read_text(marker), "started\n") << "the service was not started again";
        EXPECT_TRUE(rig::agent_answers(agent.socket)) << "the first agent's socket is still there";
    }
}

} // namespace

// A killed agent's lock may still be held for a moment by a child it was forking (until the child
// closes its descriptors to exec): an agent started at once waits for it rather than take it for
// another agent, and starts once it is let go.
TEST(LockHandoverTest, ALockHeldAfterItsAgentEndedIsWaitedFor) {
    rig::temp_dir dir{"rvagent-test"};
    rig::agent_process a = rig::agent_in(dir.path);
    std::ofstream(a.config) << "";
    // The lock file as a killed agent leaves it: the pid of a process that is gone.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string lock_path = a.socket + ".lock";
    std::ofstream(lock_path) << gone << "\n";
    // Its child holding the lock, letting it go a little later.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(lock_path.c_str(), O_RDWR);
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(go[1], "x", 1) != 1) _exit(1);
        usleep(300 * 1000); // the child's way to exec
        _exit(0);
    }
    ASSERT_GT(holder, 0);
    char c = 0;
    ASSERT_EQ(read(go[0], &c, 1), 1) << "the holder took the lock";
    std::string err;
    EXPECT_TRUE(rig::start_agent(a, err)) << err;
    waitpid(holder, nullptr, 0);
    close(go[0]);
    close(go[1]);
    rig::stop_agent(a);
}
