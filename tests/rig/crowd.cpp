// Crowds of sleeping processes for the benchmarks at scale, forked by a small process of their
// own, and the room they need (pid_max, RLIMIT_NPROC).
#include "rig.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace rig {
namespace {

long read_long(const char *path) {
    std::ifstream f(path);
    long v = -1;
    f >> v;
    return v;
}

} // namespace

bool make_room(size_t want, std::string &why) {
    long need = static_cast<long>(host_process_count() + want) * 2 + 4096;
    long pid_max = read_long("/proc/sys/kernel/pid_max");
    if (pid_max < need && geteuid() == 0) {
        std::ofstream f("/proc/sys/kernel/pid_max");
        f << need;
        f.close();
        long now = read_long("/proc/sys/kernel/pid_max");
        std::printf("pid_max %ld -> %ld\n", pid_max, now);
        pid_max = now;
    }
    if (pid_max < need) {
        why = "pid_max is " + std::to_string(pid_max) + ", " + std::to_string(need) + " wanted (root may raise it)";
        return false;
    }
    rlimit r{};
    getrlimit(RLIMIT_NPROC, &r);
    if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < static_cast<rlim_t>(need)) {
        r.rlim_cur = r.rlim_max == RLIM_INFINITY || r.rlim_max >= static_cast<rlim_t>(need) ? static_cast<rlim_t>(need) : r.rlim_max;
        setrlimit(RLIMIT_NPROC, &r);
        getrlimit(RLIMIT_NPROC, &r);
        if (r.rlim_cur < static_cast<rlim_t>(need)) {
            why = "RLIMIT_NPROC is " + std::to_string(r.rlim_cur) + ", " + std::to_string(need) + " wanted";
            return false;
        }
    }
    return true;
}

crowd crowd_start() {
    crowd s;
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0) return s;
    if (pipe2(up, O_CLOEXEC) != 0) {
        close(down[0]);
        close(down[1]);
        return s;
    }
    s.pid = fork();
    if (s.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(down[1]);
        close(up[0]);
        size_t total = 0;
        int n = 0;
        while (read(down[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
            total += start_sleepers(n).size();
            if (write(up[1], &total, sizeof total) != static_cast<ssize_t>(sizeof total)) break;
        }
        _exit(0); // the sleepers die with it
    }
    close(down[0]);
    close(up[1]);
    s.to = down[1];
    s.from = up[0];
    return s;
}

size_t crowd_grow(crowd &s, int n) {
    size_t total = 0;
    if (s.pid <= 0 || write(s.to, &n, sizeof n) != static_cast<ssize_t>(sizeof n) ||
        read(s.from, &total, sizeof total) != static_cast<ssize_t>(sizeof total))
        return 0;
    return total;
}

void crowd_stop(crowd &s) {
    if (s.pid <= 0) return;
    close(s.to);
    close(s.from);
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
    s.pid = -1; // its sleepers end with it (their death signal)
}

} // namespace rig
