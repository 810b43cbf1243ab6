// rv_sleepers N: forks N children that sleep until it ends, writes their pids on standard output
// (one a line, then a line "."), waits until its standard input closes and ends; the children die
// with it. Tests that need many processes start them through this small program: forked from the
// test itself, each would copy the page tables of a large process (slow under the sanitizers).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 2) return 2;
    long n = std::strtol(argv[1], nullptr, 10);
    std::vector<pid_t> kids;
    pid_t me = ::getpid();
    for (long i = 0; i < n; ++i) {
        pid_t c = ::fork();
        if (c == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != me) ::_exit(0);
            for (;;) ::pause();
        }
        if (c < 0) break;
        kids.push_back(c);
        std::printf("%d\n", static_cast<int>(c));
    }
    std::printf(".\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    for (pid_t k : kids) ::kill(k, SIGKILL);
    for (pid_t k : kids) ::waitpid(k, nullptr, 0);
    return 0;
}
