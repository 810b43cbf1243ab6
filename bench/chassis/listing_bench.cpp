// rvchassis_listing_bench [--extra N] [--runs N]: `show processes cpu module 2` through the
// supervisor of a loopback chassis (CURVE) against `show processes cpu` on the module's own node
// (the module agent's socket), with N extra sleeping processes on the host (both agents list
// the same host). Runs alternate; each command's work is its wall time minus the fixed one-second
// wait of its CPU summary. Goal: the remote work at most 1.5 times the local work.
#include "chassis_rig.h"
#include "timing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr double GOAL = 1.5;
constexpr double FIXED_WAIT_S = 1.0; // the CPU summary's two samples, a second apart

std::vector<std::string> rvsh(const std::string &socket, const std::string &line) {
    return {rig::rvsh_path(), "--socket", socket, "--library", rig::runview_library(), "-c", line};
}

} // namespace

int main(int argc, char **argv) {
    int extra = 5000, runs = 11;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--extra") == 0) extra = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    }
    std::vector<pid_t> kids = rig::start_sleepers(extra);
    rig::chassis c;
    std::string err;
    if (!rig::start(c, {{2, 2}}, 2, err)) {
        std::fprintf(stderr, "chassis did not come up: %s\n", err.c_str());
        rig::stop(c);
        rig::stop_sleepers(kids);
        return 1;
    }
    const rig::node &m = *rig::module(c, 2);
    const auto remote = rvsh(c.sup.socket, "show processes cpu module 2");
    const auto local = rvsh(m.socket, "show processes cpu");
    // Both agents take their first CPU table, and the supervisor sees the module answer.
    bool up = rig::wait_until([&] { return rig::timed(remote).ok(); });
    rig::timed(local);

    std::vector<double> remote_s, local_s;
    size_t remote_lines = 0, local_lines = 0;
    int failed = 0;
    for (int i = 0; i < runs && up; ++i) {
        rig::timed_run a = rig::timed(remote);
        rig::timed_run b = rig::timed(local);
        if (!a.ok() || !b.ok()) {
            ++failed;
            continue;
        }
        remote_s.push_back(a.ms / 1000 - FIXED_WAIT_S);
        local_s.push_back(b.ms / 1000 - FIXED_WAIT_S);
        remote_lines = a.lines;
        local_lines = b.lines;
    }
    int rc = 0;
    if (remote_s.empty()) {
        std::printf("no run succeeded (%d failed)\n", failed);
        rc = 1;
    } else {
        double r = rig::median(remote_s), l = rig::median(local_s);
        std::printf("+%zu sleepers, %d runs each, alternating; work = wall - %.0f s, median\n",
                    kids.size(), static_cast<int>(remote_s.size()), FIXED_WAIT_S);
        std::printf("%-44s %7zu lines  work %7.3f s (min %.3f, max %.3f)\n",
                    "show processes cpu module 2 (supervisor)", remote_lines, r,
                    *std::min_element(remote_s.begin(), remote_s.end()),
                    *std::max_element(remote_s.begin(), remote_s.end()));
        std::printf("%-44s %7zu lines  work %7.3f s (min %.3f, max %.3f)\n",
                    "show processes cpu (the module's own node)", local_lines, l,
                    *std::min_element(local_s.begin(), local_s.end()),
                    *std::max_element(local_s.begin(), local_s.end()));
        double ratio = l > 0 ? r / l : 0;
        std::printf("ratio %.2f, goal <= %.1f: %s\n", ratio, GOAL,
                    ratio <= GOAL && failed == 0 ? "met" : "MISSED");
        if (failed != 0) std::printf("  %d runs failed\n", failed);
        rc = ratio <= GOAL && failed == 0 ? 0 : 1;
    }
    rig::stop(c);
    rig::stop_sleepers(kids);
    return rc;
}
