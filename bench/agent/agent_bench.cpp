// agent_bench [--extra N] [--exchanges N]: measures a real rvagent against the bare transport.
//   1. round trip of one exchange (80-byte request, 188-byte record) through the platform
//      client and the agent, and through a bare SOCK_SEQPACKET echo: median and p99;
//   2. the same with 8 clients at once: exchanges per second;
//   3. paging every process (snapshot included) against `ps -e -o pid,stat,tty,comm`, at the
//      host's process count and with N extra processes;
//   4. what each table's listing costs a process (the process, CPU and memory tables read
//      different files), at the host's process count and with the extra processes;
//   5. the agent's resident memory and its sampler's CPU with the extra processes.
#include "rig.h"
#include "timing.h"

#include <runview/host_transport.h>
#include <runview/platform.h>
#include <runview/wire.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

double since_us(clk::time_point t) { return std::chrono::duration<double, std::micro>(clk::now() - t).count(); }

// ---- the bare echo: a thread per connection, blocking recv and send, as the agent serves ----

struct echo_server {
    std::string path;
    int lfd = -1;
    std::thread th;
    std::atomic<bool> stop{false};
};

void echo_start(echo_server &e, const std::string &path) {
    e.path = path;
    e.lfd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    unlink(path.c_str());
    if (bind(e.lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(e.lfd, 64) != 0) {
        std::perror("echo");
        std::exit(1);
    }
    e.th = std::thread([&e] {
        std::vector<std::thread> conns;
        while (!e.stop) {
            pollfd p{e.lfd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int fd = accept4(e.lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            conns.emplace_back([fd] {
                uint8_t buf[rvw::WIRE_MAX_MESSAGE + 1];
                uint8_t reply[rvw::REP_HEADER_SIZE + 188] = {};
                rvw::put_be32(reply + 4, 188);
                for (;;) {
                    ssize_t n = recv(fd, buf, sizeof buf, MSG_TRUNC);
                    if (n <= 0) break;
                    if (send(fd, reply, sizeof reply, MSG_NOSIGNAL) < 0) break;
                }
                close(fd);
            });
        }
        for (std::thread &t : conns) t.join();
    });
}

void echo_stop(echo_server &e) {
    e.stop = true;
    e.th.join();
    close(e.lfd);
    unlink(e.path.c_str());
}

// ---- exchanges ----

// One GETNEXT; the record's cursor, or false at the end.
bool getnext(uint32_t q, uint32_t type, uint32_t &a, uint32_t &b) {
    std::vector<uint8_t> req = rig::info_request(a, b, type);
    void *reply = nullptr;
    uint32_t len = 80;
    uint8_t ctx[64];
    int rc = cmi_req_resp(3621, REQ_GETNEXT, req.data(), &reply, &len, ctx, ctx, 91, q, 10);
    if (rc != 0 || reply == nullptr) return false;
    a = rvw::get_be32(static_cast<uint8_t *>(reply) + 4);
    b = rvw::get_be32(static_cast<uint8_t *>(reply) + 8);
    std::free(reply);
    return true;
}

// The round-trip samples of n exchanges; against the agent, the same row is asked every time
// (a real listing's step), against the echo the same bytes.
std::vector<double> round_trips(int n) {
    uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
    uint32_t a = 0, b = 0;
    getnext(q, 0, a, b); // takes the snapshot; later requests page its second row
    std::vector<double> us;
    us.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        uint32_t ca = a, cb = b;
        clk::time_point t = clk::now();
        getnext(q, 0, ca, cb);
        us.push_back(since_us(t));
    }
    mts_unbind(q, 0);
    std::sort(us.begin(), us.end());
    return us;
}

double throughput(int clients, int per_client) {
    std::vector<std::thread> ts;
    clk::time_point t = clk::now();
    for (int c = 0; c < clients; ++c) ts.emplace_back([per_client] { round_trips(per_client); });
    for (std::thread &th : ts) th.join();
    return clients * per_client / (since_us(t) / 1e6);
}

double page_all_ms(size_t &rows, uint32_t type = 0) {
    uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
    clk::time_point t = clk::now();
    uint32_t a = 0, b = 0;
    rows = 0;
    while (getnext(q, type, a, b)) ++rows;
    double ms = since_us(t) / 1000;
    mts_unbind(q, 0);
    return ms;
}

double ps_ms() {
    clk::time_point t = clk::now();
    if (std::system("ps -e -o pid,stat,tty,comm > /dev/null") != 0) return -1;
    return since_us(t) / 1000;
}

// Best of runs, alternating the two, so neither gets a warmer cache.
void compare_listing(const char *label) {
    double best_page = 1e18, best_ps = 1e18;
    size_t rows = 0;
    for (int i = 0; i < 5; ++i) {
        best_page = std::min(best_page, page_all_ms(rows));
        best_ps = std::min(best_ps, ps_ms());
    }
    std::printf("%-28s %6zu rows  paging %8.1f ms  ps %8.1f ms  ratio %.2f\n", label, rows, best_page,
                best_ps, best_page / best_ps);
}


// The first request of a listing reads /proc for every process; the table decides which files.
// Wall time best of five, and the agent's CPU time (its threads, the readers included) per row
// over ten listings.
void listing_cost(const char *label, pid_t agent) {
    const struct {
        uint32_t type;
        const char *name;
    } tables[] = {{0, "processes"}, {2, "cpu"}, {4, "memory"}};
    std::printf("%s:\n", label);
    for (const auto &t : tables) {
        double best = 1e18;
        size_t rows = 0;
        page_all_ms(rows, t.type); // the CPU table's first listing may wait for the sampler
        uint64_t t0 = rig::process_ticks(agent);
        for (int i = 0; i < 10; ++i) best = std::min(best, page_all_ms(rows, t.type));
        double cpu_us = static_cast<double>(rig::process_ticks(agent) - t0) * 1e6 / sysconf(_SC_CLK_TCK) / 10;
        std::printf("  %-10s %6zu rows  wall %7.1f ms  agent CPU %7.1f ms (%5.2f us/row)\n", t.name, rows,
                    best, cpu_us / 1000, rows != 0 ? cpu_us / rows : 0.0);
    }
}

long rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

} // namespace

int main(int argc, char **argv) {
    int extra = 5000, exchanges = 20000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--extra") == 0) extra = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--exchanges") == 0) exchanges = std::atoi(argv[i + 1]);
    }
    rig::temp_dir dir("rvagent-bench");
    rig::agent_process agent = rig::agent_in(dir.path);
    agent.config.clear();
    std::string sock = agent.socket, echo_sock = dir.file("echo.sock");
    std::string err;
    if (!rig::start_agent(agent, err)) {
        std::fprintf(stderr, "agent_bench: %s\n", err.c_str());
        return 1;
    }
    echo_server echo;
    echo_start(echo, echo_sock);

    std::printf("round trip, %d exchanges each, alternating blocks:\n", exchanges);
    std::vector<double> a_all, e_all;
    for (int block = 0; block < 4; ++block) {
        rvp::transport_set_socket_path(sock);
        std::vector<double> a = round_trips(exchanges / 4);
        rvp::transport_set_socket_path(echo_sock);
        std::vector<double> e = round_trips(exchanges / 4);
        a_all.insert(a_all.end(), a.begin(), a.end());
        e_all.insert(e_all.end(), e.begin(), e.end());
    }
    std::sort(a_all.begin(), a_all.end());
    std::sort(e_all.begin(), e_all.end());
    std::printf("  agent  median %6.1f us  p99 %6.1f us\n", rig::percentile(a_all, 0.5), rig::percentile(a_all, 0.99));
    std::printf("  echo   median %6.1f us  p99 %6.1f us\n", rig::percentile(e_all, 0.5), rig::percentile(e_all, 0.99));
    std::printf("  ratio  median %.2f  p99 %.2f\n", rig::percentile(a_all, 0.5) / rig::percentile(e_all, 0.5),
                rig::percentile(a_all, 0.99) / rig::percentile(e_all, 0.99));

    rvp::transport_set_socket_path(sock);
    double ta = throughput(8, exchanges / 8);
    rvp::transport_set_socket_path(echo_sock);
    double te = throughput(8, exchanges / 8);
    std::printf("8 clients: agent %.0f/s  echo %.0f/s  ratio %.2f\n", ta, te, ta / te);
    // Back to the agent first: that closes the connections the platform keeps for the next bind,
    // which the echo's threads would wait on for ever.
    rvp::transport_set_socket_path(sock);
    echo_stop(echo);

    compare_listing("host processes");
    listing_cost("host processes", agent.pid);
    std::vector<pid_t> kids = rig::start_sleepers(extra);
    std::string label = "+" + std::to_string(kids.size()) + " processes";
    compare_listing(label.c_str());
    listing_cost(label.c_str(), agent.pid);
    std::printf("agent resident memory after paging: %ld KiB\n", rss_kb(agent.pid));
    std::printf("agent CPU, idle sampler, 10 s: %.2f %% of one core\n", rig::cpu_percent(agent.pid, 10));
    // CPU tables keep per-process sampling on for a while after they are asked for.
    uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
    uint32_t a = 0, b = 0;
    getnext(q, 2, a, b);
    mts_unbind(q, 0);
    std::printf("agent CPU, per-process sampling on, 10 s: %.2f %% of one core\n", rig::cpu_percent(agent.pid, 10));
    std::printf("agent resident memory while sampling: %ld KiB\n", rss_kb(agent.pid));

    rig::stop_sleepers(kids);
    rig::stop_agent(agent);
    return 0;
}
