// shell_bench [--extra N] [--runs N]: `rvsh -c "show processes"` against
// `ps -e -o pid,stat,tty,comm`, whole commands as a user runs them (exec, library, agent, output).
// Four configurations: the embedded default (no agent on the default socket) and a running
// rvagent, each at the host's process count and with N extra sleeping processes. Runs alternate
// (rvsh, ps, rvsh, ps, ...) so neither gets a warmer cache; both write into a pipe the bench
// drains and discards. Prints the median wall time of each and the ratio rvsh/ps.
#include "rig.h"
#include "timing.h"

#include <runview/host_transport.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace {

struct row {
    std::string label;
    size_t rvsh_lines = 0, ps_lines = 0;
    double rvsh_ms = 0, ps_ms = 0;
    double goal = 0;
    int failures = 0;
};

row compare(const std::string &label, const std::vector<std::string> &rvsh, int runs, double goal) {
    const std::vector<std::string> ps = {"ps", "-e", "-o", "pid,stat,tty,comm"};
    row out{label, 0, 0, 0, 0, goal, 0};
    rig::timed(rvsh); // warm both: page cache, the library's pages
    rig::timed(ps);
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i) {
        rig::timed_run x = rig::timed(rvsh);
        rig::timed_run y = rig::timed(ps);
        if (!x.ok() || !y.ok()) {
            ++out.failures;
            continue;
        }
        a.push_back(x.ms);
        b.push_back(y.ms);
        out.rvsh_lines = x.lines;
        out.ps_lines = y.lines;
    }
    if (!a.empty()) {
        out.rvsh_ms = rig::median(a);
        out.ps_ms = rig::median(b);
    }
    return out;
}

void print_row(const row &r) {
    double ratio = r.ps_ms > 0 ? r.rvsh_ms / r.ps_ms : 0;
    std::printf("%-26s %7zu %7zu %9.1f %9.1f %7.2f   <= %.2f %s", r.label.c_str(), r.rvsh_lines, r.ps_lines,
                r.rvsh_ms, r.ps_ms, ratio, r.goal, ratio <= r.goal && r.failures == 0 ? "met" : "MISSED");
    if (r.failures > 0) std::printf("  (%d failed runs)", r.failures);
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv) {
    int extra = 5000, runs = 17;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--extra") == 0) extra = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    }
    rig::temp_dir dir("rvsh-bench");
    rig::agent_process agent = rig::agent_in(dir.path);
    agent.config.clear();
    std::string sock = agent.socket;
    std::string err;
    if (!rig::start_agent(agent, err)) {
        std::fprintf(stderr, "shell_bench: %s\n", err.c_str());
        return 1;
    }
    // The embedded default: nothing answers on the default socket, so rvsh probes it, finds no
    // agent and runs one in its own process. A private path keeps a host's agent out of it.
    setenv("RUNVIEW_SOCKET", dir.file("absent.sock").c_str(), 1);
    unsetenv("RVSH_LIBRARY"); // the library beside rvsh, as installed
    const std::vector<std::string> embedded = {rig::rvsh_path(), "-c", "show processes"};
    const std::vector<std::string> agent_cmd = {rig::rvsh_path(), "--socket", sock, "-c", "show processes"};

    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    size_t host = rig::host_process_count();
    std::printf("nproc %ld, %zu processes on the host, %d runs each, alternating; median wall time\n", cpus, host,
                runs);
    std::printf("%-26s %7s %7s %9s %9s %7s   %s\n", "configuration", "rvsh", "ps", "rvsh ms", "ps ms", "ratio",
                "goal");
    std::printf("%-26s %7s %7s\n", "", "lines", "lines");
    print_row(compare("embedded, host", embedded, runs, 1.0));
    print_row(compare("rvagent, host", agent_cmd, runs, 1.0));

    std::vector<pid_t> kids = rig::start_sleepers(extra);
    std::string plus = "+" + std::to_string(kids.size());
    print_row(compare("embedded, " + plus, embedded, runs, 0.7));
    print_row(compare("rvagent, " + plus, agent_cmd, runs, 0.7));

    rig::stop_sleepers(kids);
    rig::stop_agent(agent);
    return 0;
}
