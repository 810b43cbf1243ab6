// filter_bench [--extra N] [--runs N]: rvsh's line filters with patterns that make
// back-tracking matchers take seconds or gigabytes, over the process table of the host with N
// extra sleeping processes (default 5000): each command as a user runs it,
// `rvsh --embedded -c "show processes | include PATTERN"`, against the same command without a
// filter. Prints the median wall time, the exit status (2: refused with a message) and the lines
// shown. Goal: every pathological pattern finishes or is refused within a second.
#include "rig.h"
#include "timing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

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
        rig::timed(argv);
        std::vector<double> ms;
        rig::timed_run last;
        for (int i = 0; i < runs; ++i) {
            last = rig::timed(argv);
            ms.push_back(last.ms);
        }
        double m = rig::median(ms);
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
