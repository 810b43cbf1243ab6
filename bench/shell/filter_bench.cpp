// filter_bench [--extra N] [--runs N]: rvsh's line filters with patterns that make
// back-tracking matchers take seconds or gigabytes, over the process table of the host with N
// extra sleeping processes (default 5000): each command as a user runs it,
// `rvsh --embedded -c "show processes | include PATTERN"`, against the same command without a
// filter. Prints the median wall time, the exit status (2: refused with a message) and the lines
// shown. Goal: every pathological pattern finishes or is refused within a second.
#include "rig.h"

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

struct timed_run {
    double ms = 0;
    int status = -1;
    size_t lines = 0;
};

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
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        return {};
    }
    char buf[65536];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) r.lines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.ms = std::chrono::duration<double, std::milli>(clk::now() - t).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv) {
    int extra = 5000, runs = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--extra") == 0) extra = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    }
    char tmpl[] = "/tmp/rvsh-filter-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("RUNVIEW_SOCKET", (dir + "/absent.sock").c_str(), 1);
    unsetenv("RVSH_LIBRARY");
    std::vector<pid_t> kids = rig::start_sleepers(extra);

    const char *const filters[] = {
        "",                                  // the table alone
        "| include sleep",                   // an ordinary pattern
        "| include x{1,1000}",               // the largest counted repetition accepted
        "| include x{1,32767}",              // refused: repetition above 1000
        "| include (x{1,100}){1,100}",       // refused: nested counts multiplied above 1000
        "| include (a)\\1",                  // refused: a back-reference
        "| include ^(\\w+\\s?)*$",           // exponential for a back-tracking matcher
        "| include (.*a){12}",               // the same
        "| include ((a|aa)+)+b",             // the same
        "| include (x+x+)+y | count",
        "| exclude ([a-z]+[0-9]*)+z | begin 1 | last 100 | count",
    };
    std::printf("%d extra processes, %d runs each; median wall time of rvsh --embedded -c \"show processes ...\"\n",
                static_cast<int>(kids.size()), runs);
    std::printf("%-60s %9s %6s %7s  %s\n", "filters", "ms", "status", "lines", "goal <= 1000 ms");
    int missed = 0;
    for (const char *f : filters) {
        std::string line = std::string("show processes ") + f;
        std::vector<std::string> argv = {RVSH_BIN, "--embedded", "-c", line};
        run(argv);
        std::vector<double> ms;
        timed_run last;
        for (int i = 0; i < runs; ++i) {
            last = run(argv);
            ms.push_back(last.ms);
        }
        double m = median(ms);
        bool met = m <= 1000.0 && (last.status == 0 || last.status == 2);
        missed += met ? 0 : 1;
        std::printf("%-60s %9.1f %6d %7zu  %s\n", f[0] == '\0' ? "(none)" : f, m, last.status, last.lines,
                    met ? "met" : "MISSED");
    }
    rig::stop_sleepers(kids);
    std::string rm = "rm -rf '" + dir + "'";
    [[maybe_unused]] int rc = std::system(rm.c_str());
    return missed == 0 ? 0 : 1;
}
