// procfs_bench [--extra N]: what each /proc reader of the agent costs a process, on one thread,
// at the host's process count and with N extra (sleeping, single-threaded) processes:
//   stat                 the process table's and every listing's base;
//   schedstat            the main thread's run time and schedulings (what the CPU table read
//                        before it summed the threads);
//   every thread         schedstat summed over /proc/PID/task when the process has threads;
//   status (VmRSS)       the memory table's exact resident size before statm;
//   statm                the memory table's resident size now;
//   syscall              the registers (process and memory tables);
//   prlimit / limits     the memory table's address-space limit, by system call and as text;
//   CPU-time clock       what the armed sampler reads a process (clock_gettime);
// and the cost of summing the threads of one process of 2 and of 64 threads.
#include "proc/procfs.h"
#include "rig.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clk = std::chrono::steady_clock;

// Best of five passes over pids, in microseconds per process.
double per_process_us(const std::vector<pid_t> &pids, const std::function<void(pid_t)> &read) {
    double best = 1e18;
    for (int pass = 0; pass < 5; ++pass) {
        clk::time_point t = clk::now();
        for (pid_t pid : pids) read(pid);
        best = std::min(best, std::chrono::duration<double, std::micro>(clk::now() - t).count());
    }
    return pids.empty() ? 0 : best / static_cast<double>(pids.size());
}

void measure(const char *label) {
    std::vector<pid_t> pids;
    rva::list_pids(pids);
    size_t threaded = 0;
    for (pid_t pid : pids) {
        rva::proc_stat st;
        if (rva::read_proc_stat(pid, st) && st.num_threads > 1) ++threaded;
    }
    uint64_t a = 0, b = 0;
    double stat_us = per_process_us(pids, [](pid_t pid) {
        rva::proc_stat st;
        rva::read_proc_stat(pid, st);
    });
    double sched_us = per_process_us(pids, [&](pid_t pid) { rva::read_schedstat(pid, a, b); });
    double all_us = per_process_us(pids, [&](pid_t pid) {
        rva::proc_stat st;
        if (rva::read_proc_stat(pid, st)) rva::read_process_schedstat(pid, st.num_threads, a, b);
    });
    double status_us = per_process_us(pids, [&](pid_t pid) { rva::read_vm_rss_kb(pid, a); });
    double statm_us = per_process_us(pids, [&](pid_t pid) { rva::read_statm_rss_kb(pid, a); });
    double syscall_us = per_process_us(pids, [&](pid_t pid) { rva::read_syscall_regs(pid, a, b); });
    double prlimit_us = per_process_us(pids, [&](pid_t pid) { rva::read_as_limit_kb(pid, a); });
    double limits_us = per_process_us(pids, [&](pid_t pid) { rva::read_as_limit_kb_text(pid, a); });
    double clock_us = per_process_us(pids, [&](pid_t pid) { rva::read_process_cpu_ns(pid, a); });
    std::vector<pid_t> listed;
    double list_us = per_process_us(std::vector<pid_t>(1, 0), [&](pid_t) {
        listed.clear();
        rva::list_pids(listed);
    }) / static_cast<double>(pids.size() ? pids.size() : 1);
    std::printf("%s: %zu processes, %zu with more than one thread\n", label, pids.size(), threaded);
    std::printf("  readdir of /proc          %6.2f us/process\n", list_us);
    std::printf("  statm (resident)          %6.2f us/process\n", statm_us);
    std::printf("  syscall (registers)       %6.2f us/process\n", syscall_us);
    std::printf("  prlimit (RLIMIT_AS)       %6.2f us/process\n", prlimit_us);
    std::printf("  limits, parsed as text    %6.2f us/process\n", limits_us);
    std::printf("  CPU-time clock            %6.2f us/process\n", clock_us);
    std::printf("  stat                      %6.2f us/process\n", stat_us);
    std::printf("  schedstat, main thread    %6.2f us/process\n", sched_us);
    std::printf("  stat + every thread       %6.2f us/process (%.2f us more than stat alone)\n", all_us,
                all_us - stat_us);
    std::printf("  status (VmRSS)            %6.2f us/process\n", status_us);
}

// A child of n threads that sleep; its pid.
pid_t threaded_child(int n) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::vector<std::thread> ts;
        for (int i = 1; i < n; ++i) ts.emplace_back([] { pause(); });
        pause();
        _exit(0);
    }
    return pid;
}

void one_process(int n) {
    pid_t pid = threaded_child(n);
    rig::wait_until([&] {
        rva::proc_stat st;
        return rva::read_proc_stat(pid, st) && st.num_threads == static_cast<uint32_t>(n);
    });
    std::vector<pid_t> one(1000, pid);
    uint64_t a = 0, b = 0;
    double us = per_process_us(one, [&](pid_t p) { rva::read_process_schedstat(p, static_cast<uint32_t>(n), a, b); });
    std::printf("  every thread of one process of %2d threads: %7.2f us\n", n, us);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace

int main(int argc, char **argv) {
    int extra = 5000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--extra") == 0) extra = std::atoi(argv[i + 1]);
    }
    measure("host processes");
    one_process(2);
    one_process(64);
    std::vector<pid_t> kids = rig::start_sleepers(extra);
    std::string label = "+" + std::to_string(kids.size()) + " processes";
    measure(label.c_str());
    rig::stop_sleepers(kids);
    return 0;
}
