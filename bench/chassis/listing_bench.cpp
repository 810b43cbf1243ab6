// rvchassis_listing_bench [--extra N] [--runs N]: `show processes cpu module 2` through the
// supervisor of a loopback chassis (CURVE) against `show processes cpu` on the module's own node
// (the module agent's socket), with N extra sleeping processes on the host (both agents list
// the same host). Runs alternate; each command's work is its wall time minus the fixed one-second
// wait of its CPU summary. Goal: the remote work at most 1.5 times the local work.
#include "chassis_rig.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using clk = std::chrono::steady_clock;

constexpr double GOAL = 1.5;
constexpr double FIXED_WAIT_S = 1.0; // the CPU summary's two samples, a second apart

struct timed_run {
    double s = -1;    // wall time from spawn to reaped; -1 when the command failed
    size_t lines = 0; // lines it wrote
};

// Spawns argv with its output into a pipe, drains the pipe, reaps it.
timed_run run(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    timed_run r;
    clk::time_point t = clk::now();
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        return {};
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        r.lines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
    }
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        r.s = std::chrono::duration<double>(clk::now() - t).count();
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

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
    bool up = rig::wait_until([&] { return run(remote).s >= 0; });
    run(local);

    std::vector<double> remote_s, local_s;
    size_t remote_lines = 0, local_lines = 0;
    int failed = 0;
    for (int i = 0; i < runs && up; ++i) {
        timed_run a = run(remote);
        timed_run b = run(local);
        if (a.s < 0 || b.s < 0) {
            ++failed;
            continue;
        }
        remote_s.push_back(a.s - FIXED_WAIT_S);
        local_s.push_back(b.s - FIXED_WAIT_S);
        remote_lines = a.lines;
        local_lines = b.lines;
    }
    int rc = 0;
    if (remote_s.empty()) {
        std::printf("no run succeeded (%d failed)\n", failed);
        rc = 1;
    } else {
        double r = median(remote_s), l = median(local_s);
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
