/*
 * Measures commands and running processes for the benchmarks. For a command, timed spawns it,
 * drains its output pipe to the end and only then reaps it, taking the CPU time from the same call
 * that gives the status. For a process already running, cpu_percent takes the difference of two
 * process_ticks samples around a sleep and sets it against the wall time that really passed.
 */
#include "timing.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rig.h"

extern char **environ;

namespace rig {

namespace {
using clk = std::chrono::steady_clock;
double ms_since(clk::time_point t) { return std::chrono::duration<double, std::milli>(clk::now() - t).count(); }
double tv_ms(const timeval &tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; }
} // namespace

timed_run timed(const std::vector<std::string> &argv) {
    timed_run r;
    if (argv.empty()) return r;
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    clk::time_point t = clk::now();
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held this write end, the read loop below would never see end of file.
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        return r;
    }
    char buf[1 << 16];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) r.lines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
    close(p[0]);
    int status = 0;
    rusage ru{};
    // wait4 reports the usage of this child, not a total over all children reaped so far.
    if (wait4(pid, &status, 0, &ru) != pid) return r;
    r.ms = ms_since(t);
    r.cpu_ms = tv_ms(ru.ru_utime) + tv_ms(ru.ru_stime);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    // For 4, 1, 3, 2 the sorted middle pair is 2 and 3, giving 2.5.
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(const std::vector<double> &sorted, double p) {
    if (sorted.empty()) return 0;
    // The index is cut down, not interpolated: ten values at p = 0.95 give 8.55, so element 8.
    return sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))];
}

uint64_t process_ticks(pid_t pid) {
    std::string s = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The process name may itself hold spaces or parentheses, so fields are counted from the last
    // ')'.
    size_t paren = s.rfind(')');
    if (paren == std::string::npos || paren + 2 > s.size()) return 0;
    // Fields after the name: 3 (state) on; 14 and 15 are utime and stime.
    std::istringstream in(s.substr(paren + 2));
    std::string w;
    uint64_t ut = 0, st = 0;
    for (int field = 3; field <= 15 && (in >> w); ++field) {
        if (field == 14) ut = std::strtoull(w.c_str(), nullptr, 10);
        if (field == 15) st = std::strtoull(w.c_str(), nullptr, 10);
    }
    return ut + st;
}

double ticks_ms(uint64_t ticks) { return static_cast<double>(ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)); }

double cpu_percent(pid_t pid, int seconds) {
    uint64_t t0 = process_ticks(pid);
    clk::time_point w = clk::now();
    sleep(static_cast<unsigned>(seconds));
    // With 100 ticks a second, 50 ticks are 500 ms; over 2000 ms that is 25 percent.
    return 100.0 * ticks_ms(process_ticks(pid) - t0) / ms_since(w);
}

} // namespace rig
