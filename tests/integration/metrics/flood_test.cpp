// The metrics endpoint against an unprivileged user who holds connections open from many
// loopback addresses: slow ones that trickle a header byte a second, silent ones that send
// nothing and come back as soon as they are closed. A scraper with the token is served all the
// same; connections over a cap are closed at once, and a trickle never extends the header's
// deadline.
#include "http_client.h"
#include "rig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A connection to the endpoint from the loopback address source (host order).
int connect_from(uint32_t source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True once the server closed fd (end of file or an error), within wait.
bool closed_by_server(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, static_cast<int>(wait.count())) > 0 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

struct attack {
    int slow = 0, silent = 0;
};

// The attacker's process, as the user: opens the connections, says so on ready_fd, then
// trickles a byte a second on the slow ones and opens again each one the endpoint closes,
// until it is killed (at most a minute).
int run_attack(const attack &at, int port, int ready_fd) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    struct held {
        uint32_t source;
        bool slow;
        int fd;
    };
    std::vector<held> conns;
    for (int i = 0; i < at.slow; ++i) conns.push_back({i % 2 == 0 ? 0x7F000002u : 0x7F000003u, true, -1});
    for (int i = 0; i < at.silent; ++i) // 127.1.x.y, a thousand addresses
        conns.push_back({0x7F010000u + (static_cast<uint32_t>(i / 250) << 8) + static_cast<uint32_t>(i % 250) + 1, false, -1});
    for (held &h : conns) h.fd = connect_from(h.source, port);
    char ok = 'r';
    if (write(ready_fd, &ok, 1) != 1) return 1;
    const char header[] = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    size_t sent = 0;
    auto next_byte = std::chrono::steady_clock::now();
    auto end = next_byte + 60s;
    std::vector<pollfd> p(conns.size());
    while (std::chrono::steady_clock::now() < end) {
        for (size_t i = 0; i < conns.size(); ++i) p[i] = {conns[i].fd, POLLIN, 0};
        poll(p.data(), p.size(), 100);
        for (size_t i = 0; i < conns.size(); ++i) {
            held &h = conns[i];
            char c;
            if (h.fd >= 0 && (p[i].revents == 0 || recv(h.fd, &c, 1, MSG_DONTWAIT) > 0)) continue;
            if (h.fd >= 0) close(h.fd);
            h.fd = connect_from(h.source, port); // back at once, as an attacker would be
        }
        if (std::chrono::steady_clock::now() >= next_byte) {
            next_byte += 1s;
            for (held &h : conns) {
                if (h.slow && h.fd >= 0) send(h.fd, header + sent % (sizeof header - 1), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            ++sent;
        }
    }
    return 0;
}

struct flood_case {
    const char *what;
    attack at;
};

void PrintTo(const flood_case &c, std::ostream *os) { *os << c.what; }

class MetricsFlood : public testing::TestWithParam<flood_case> {};

// The timeouts are a minute, so no connection of the attacker's goes by them during the test:
// the scraper is served because the endpoint makes room for it, not because time passed.
TEST_P(MetricsFlood, AScrapeWithTheTokenIsServedAllTheSame) {
    const flood_case &c = GetParam();
    rig::user u;
    std::string why;
    if (geteuid() != 0 || !rig::test_user("rvtest1", u, why)) GTEST_SKIP() << "needs root and rvtest1: " << why;
    rig::temp_dir dir{"rv-metrics-flood"};
    rig::agent_process a = rig::agent_in(dir.path);
    std::ofstream(dir.file("token")) << "flood-token\n";
    chmod(dir.file("token").c_str(), 0600);
    std::ofstream(a.config) << "[metrics]\nlisten = \"127.0.0.1:0\"\nbearer_token_file = \"token\"\n"
                               "timeout_s = 60\nheader_timeout_s = 60\n";
    std::string err;
    ASSERT_TRUE(rig::start_agent(a, err)) << err;
    int port = mt::metrics_port(a);
    ASSERT_NE(port, 0) << rig::read_text(a.log);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t attacker = rig::fork_as(u, [&] { return run_attack(c.at, port, ready[1]); });
    ASSERT_GT(attacker, 0);
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char ok = 0;
    ASSERT_TRUE(poll(&p, 1, 60000) == 1 && read(ready[0], &ok, 1) == 1) << "the attacker did not get going";
    close(ready[0]);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("scrape " + std::to_string(i + 1));
        // A deadline generous for a busy machine, far below the endpoint's timeouts.
        mt::http_answer r = mt::http_request(port, "/metrics", {"Authorization: Bearer flood-token"}, "GET", 10s);
        EXPECT_EQ(r.status, 200) << r.headers;
        EXPECT_NE(r.body.find("runview_host_processes"), std::string::npos);
    }
    EXPECT_TRUE(rig::agent_answers(a.socket)) << "the agent's socket is not held up";
    kill(attacker, SIGKILL);
    waitpid(attacker, nullptr, 0);
    rig::stop_agent(a);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, MetricsFlood,
    testing::Values(flood_case{"slow_from_two_addresses", {20, 0}},
                    flood_case{"silent_from_a_thousand_addresses", {0, 1000}},
                    flood_case{"slow_and_silent", {20, 1000}}),
    [](const testing::TestParamInfo<flood_case> &i) { return std::string(i.param.what); });

// Over the cap of one address, a connection is closed at once rather than left in the
// kernel's backlog; those within it stay until their header's deadline, which bytes that
// trickle in do not put off.
TEST(MetricsDoor, OverTheCapClosedAtOnceAndATrickleNeverExtendsTheDeadline) {
    rig::temp_dir dir{"rv-metrics-door"};
    rig::agent_process a = rig::agent_in(dir.path);
    // 8 at once, 4 from one address; a whole header within 3 s, an idle minute otherwise.
    std::ofstream(a.config) << "[metrics]\nlisten = \"127.0.0.1:0\"\nmax_connections = 8\ntimeout_s = 60\n"
                               "header_timeout_s = 3\n";
    std::string err;
    ASSERT_TRUE(rig::start_agent(a, err)) << err;
    int port = mt::metrics_port(a);
    ASSERT_NE(port, 0) << rig::read_text(a.log);
    std::vector<int> fds;
    for (int i = 0; i < 7; ++i) {
        fds.push_back(connect_from(0x7F000001u, port));
        ASSERT_GE(fds.back(), 0);
    }
    int over = 0;
    for (size_t i = 4; i < fds.size(); ++i) over += closed_by_server(fds[i], 2s) ? 1 : 0;
    EXPECT_EQ(over, 3) << "the three over the cap of one address were closed at once";
    int within = 0;
    for (size_t i = 0; i < 4; ++i) within += closed_by_server(fds[i], 0ms) ? 1 : 0;
    EXPECT_EQ(within, 0) << "the four within the cap wait for their deadline";
    // A byte every 250 ms of a header that would take 20 s: closed by its deadline long before,
    // though no wait between bytes comes near the idle minute.
    const std::string header(80, 'a');
    size_t sent = 0;
    bool cut = false;
    for (; sent < header.size() && !cut; ++sent) {
        if (send(fds[0], &header[sent], 1, MSG_NOSIGNAL) != 1) break;
        cut = closed_by_server(fds[0], 250ms);
    }
    EXPECT_TRUE(cut || sent < header.size()) << "the trickle put its deadline off: all " << sent << " bytes went";
    for (int fd : fds) close(fd);
    EXPECT_EQ(mt::http_request(port, "/metrics", {}, "GET", 10s).status, 200);
    rig::stop_agent(a);
}

} // namespace
