// `show system resources module all` over a chassis of 32 module agents on loopback, with
// CURVE: the whole command (its own 1-second sleep included) run through the library's handler,
// and one pass of the 32 exchanges alone. Goal: the command in 1.2 s or less.
//
// With --full (root): the full slot range, a supervisor and 254 module agents each in a network
// namespace of its own on one bridge; the same figures, the cost of one exchange, and the
// supervisor's RSS. Goal: the command in 1.5 s or less, the supervisor under 64 MiB.
//
// With --one-host N: the full slot range on loopback, every module agent reading this host's
// /proc; the same figures at the host's own count of processes, then again with N (20,000)
// sleeping processes more. Goal: 1.5 s or less at both.
#include "chassis_rig.h"

#include <runview/host_transport.h>
#include <runview/platform.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int MODULES = 32;
constexpr int RUNS = 5;
double GOAL_S = 1.2;
constexpr long RSS_GOAL_KIB = 64 * 1024;

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

int one_pass(uint32_t q) {
    int failed = 0;
    for (int slot = 2; slot < 2 + MODULES; ++slot) {
        void *rep = nullptr;
        uint32_t len = 0;
        uint8_t a[64] = {}, b[64] = {};
        uint32_t node = static_cast<uint32_t>(slot) << 8 | 2;
        if (cmi_remote_req_resp(3612, 1, nullptr, &rep, &len, a, b, 91, node, q, 5) != 0 ||
            rep == nullptr)
            ++failed;
        std::free(rep);
    }
    return failed;
}

void report(const std::string &what, std::vector<double> t) {
    std::sort(t.begin(), t.end());
    std::printf("%-50s min %8.4f s  median %8.4f s  max %8.4f s\n", what.c_str(), t.front(),
                t[t.size() / 2], t.back());
}

double median_of(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

long rss_kib(pid_t pid) {
    std::string status = rig::read_text("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// The report's exchanges alone (20 passes), then the command (RUNS times).
void measure(rig::chassis &c, int &rc) {
    uint32_t q = mts_bind(2, 0xFFFFFFFFu, 0, "LIB_SYSMGR_CLI");
    one_pass(q); // every connection made
    std::vector<double> passes;
    int failed = 0;
    for (int i = 0; i < 20; ++i) {
        auto t = clock_type::now();
        failed += one_pass(q);
        passes.push_back(seconds_since(t));
    }
    if (q != RV_NO_QUEUE) mts_unbind(q, 0);
    report(std::to_string(MODULES) + " statistics exchanges (one report pass)", passes);
    std::printf("one exchange shell -> supervisor -> module and back: %.0f us (median pass / %d)\n",
                median_of(passes) * 1e6 / MODULES, MODULES);
    if (failed != 0) std::printf("  %d exchanges failed\n", failed);

    std::vector<double> runs;
    for (int i = 0; i < RUNS; ++i) {
        std::string out;
        auto t = clock_type::now();
        int r = rig::run_rvsh(c.sup.socket, "show system resources module all", out);
        runs.push_back(seconds_since(t));
        if (r != 0) {
            std::printf("the command returned %d:\n%s\n", r, out.c_str());
            rc = 1;
        }
    }
    report("show system resources module all (" + std::to_string(MODULES) + " modules)", runs);
    double median = median_of(runs);
    std::printf("goal <= %.1f s: %s\n", GOAL_S, median <= GOAL_S ? "met" : "MISSED");
    if (median > GOAL_S) rc = 1;
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    rig::chassis c;
    bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
    bool one_host = argc > 2 && std::strcmp(argv[1], "--one-host") == 0;
    int extra = one_host ? std::atoi(argv[2]) : 0;
    rig::crowd crowd;
    if (one_host) {
        std::string why;
        if (extra <= 0 || !rig::make_room(static_cast<size_t>(extra) + 64, why) || !rig::fit_host_limits(255, why)) {
            std::fprintf(stderr, "--one-host: %s\n", extra <= 0 ? "a count of processes to add" : why.c_str());
            return 1;
        }
        crowd = rig::crowd_start(); // before the chassis' threads
        MODULES = 254;
        GOAL_S = 1.5;
        c.ping_interval_ms = c.ping_deadline_ms = 1000;
    }
    if (full) {
        std::string why;
        if (!rig::can_make_bridge(why) || !rig::fit_host_limits(255, why)) {
            std::fprintf(stderr, "--full: %s\n", why.c_str());
            return 1;
        }
        MODULES = 254;
        GOAL_S = 1.5;
        c.bridge = c.netns = true;
        // Each module its own host, as in a real chassis: its agent reads only its own /proc.
        c.pid_ns = rig::can_unshare_pid();
        c.ping_interval_ms = c.ping_deadline_ms = 1000;
    }
    std::vector<std::pair<int, uint8_t>> slots;
    for (int s = 2; s < 2 + MODULES; ++s) slots.emplace_back(s, 2);
    std::string err;
    auto t0 = clock_type::now();
    if (!rig::start(c, slots, 1 + MODULES, err)) {
        std::fprintf(stderr, "chassis did not come up: %s\n", err.c_str());
        rig::stop(c);
        return 1;
    }
    rvp::transport_set_socket_path(c.sup.socket);
    bool online = rig::wait_until([&] {
        std::vector<uint8_t> d(16u * (1 + MODULES));
        if (pfm_get_all_modules_in_chassis(RV_NO_QUEUE, d.data(), 1 + MODULES) != 0) return false;
        for (int s = 2; s < 2 + MODULES; ++s)
            if (d[(s - 1) * 16u + 5] != 1) return false;
        return true;
    });
    std::printf("chassis of 1 supervisor and %d module agents up in %.2f s%s, every module seen "
                "answering %.2f s after the supervisor's start\n",
                MODULES, seconds_since(t0), online ? "" : " (not every module online)",
                std::chrono::duration<double>(clock_type::now() - c.sup_started).count());

    int rc = 0;
    std::printf("%zu processes on the host:\n", rig::host_process_count());
    measure(c, rc);
    if (one_host) {
        size_t started = rig::crowd_grow(crowd, extra);
        std::printf("+%zu sleeping processes, %zu on the host:\n", started, rig::host_process_count());
        measure(c, rc);
    }
    long rss = rss_kib(c.sup.pid);
    std::printf("supervisor RSS %.1f MiB%s\n", rss / 1024.0,
                full ? (rss < RSS_GOAL_KIB ? " (goal < 64 MiB: met)" : " (goal < 64 MiB: MISSED)") : "");
    if (full && rss >= RSS_GOAL_KIB) rc = 1;
    rig::stop(c);
    rig::crowd_stop(crowd);
    return rc;
}
