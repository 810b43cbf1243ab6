// share_bench [--extra N] [--listings N] [--loops N]: how far the agent's 1-second shares are
// from what /proc gives over the same windows, for a 1-thread and a 4-thread busy program, on
// a host crowded with --extra (20,000) more idle processes and beside --loops (4) busy loops a
// CPU. The bench reads every thread's schedstat of the two programs every 5 ms, each reading
// with its own clock, and the run time of the agent's sampler thread, whose bursts are the
// agent's readings; each of --listings (30) CPU listings is held to /proc's range of shares
// over the window between the two readings it took its shares from (tests/rig/cpu_windows.h).
// Prints, per program: the error (0 within /proc's range, else the distance to it) at p50, p95
// and max, the listings more than 2 points off, the highest share against 100 % a thread, and
// the median width of /proc's range.
#include "cpu_windows.h"
#include "rig.h"
#include "timing.h"

#include <runview/host_transport.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct program_figures {
    std::vector<double> errors, widths;
    double highest = 0; // of share / (100 % x threads)
    int off = 0;        // listings more than 2 points off
};

bool run_case(const char *label, int loops_per_cpu, int listings) {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<pid_t> one = rig::start_busy(1, 1), four = rig::start_busy(1, 4);
    std::vector<pid_t> load = rig::start_busy(static_cast<int>(cpus) * loops_per_cpu);
    std::vector<pid_t> all = load;
    all.insert(all.end(), one.begin(), one.end());
    all.insert(all.end(), four.begin(), four.end());
    struct stop_them {
        std::vector<pid_t> &kids;
        ~stop_them() { rig::stop_sleepers(kids); }
    } stop{all};
    if (one.size() != 1 || four.size() != 1) return false;
    const std::vector<pid_t> programs{std::min(one[0], four[0]), std::max(one[0], four[0])};
    const double threads[2] = {programs[0] == one[0] ? 1.0 : 4.0, programs[0] == one[0] ? 4.0 : 1.0};

    rig::temp_dir dir("rvagent-share-bench");
    rig::agent_process agent = rig::agent_in(dir.path);
    std::FILE *config = std::fopen(agent.config.c_str(), "w");
    if (config != nullptr) std::fclose(config); // the defaults
    std::string err;
    if (!rig::start_agent(agent, err)) {
        std::fprintf(stderr, "share_bench: %s\n", err.c_str());
        return false;
    }
    rvp::transport_set_socket_path(agent.socket);
    rvp::transport_set_deadline_ms(60000);
    pid_t sampler = 0;
    rig::wait_until([&] { return (sampler = rig::thread_named(agent.pid, "rvagent-sampler")) != 0; });
    rig::cpu_recorder proc(programs, agent.pid, sampler);
    rig::wait_until([&] {
        std::vector<double> s = rig::listing_shares(programs);
        return s[0] > 0 && s[1] > 0 && proc.bursts(rig::READING_GAP_NS).size() >= 3;
    }, std::chrono::seconds(60));

    program_figures f[2];
    double loadavg = 0;
    for (int n = 0; n < listings; ++n) {
        int64_t asked = rig::boot_ns();
        std::vector<double> shares = rig::listing_shares(programs);
        int64_t answered = rig::boot_ns();
        rig::wait_until([&] { return !proc.taken().empty() && proc.taken().back().at_ns > answered + 400000000; });
        for (size_t i = 0; i < 2; ++i) {
            if (shares[i] < 0) continue;
            rig::share_judgement j = rig::judge_share(proc, i, shares[i], asked, answered);
            if (j.windows == 0) continue;
            f[i].errors.push_back(j.error);
            f[i].off += j.error > 2.0;
            f[i].highest = std::max(f[i].highest, shares[i] / (100.0 * threads[i]));
            double low = 0, high = 0;
            if (std::sscanf(j.ranges.c_str(), "%lf .. %lf", &low, &high) == 2) f[i].widths.push_back(high - low);
        }
        double l = 0;
        FILE *la = std::fopen("/proc/loadavg", "r");
        if (la != nullptr && std::fscanf(la, "%lf", &l) == 1) loadavg = l;
        if (la != nullptr) std::fclose(la);
        std::this_thread::sleep_for(std::chrono::milliseconds(170 * n % 700));
    }
    rig::stop_agent(agent);
    std::printf("%s (%zu processes on the host, load %.1f on %ld CPUs), %d listings:\n", label,
                rig::host_process_count(), loadavg, cpus, listings);
    for (size_t i = 0; i < 2; ++i) {
        std::vector<double> e = f[i].errors;
        std::sort(e.begin(), e.end());
        std::printf("  %d-thread: error p50 %.2f, p95 %.2f, max %.2f points; %d of %zu more than 2 off; "
                    "highest %.4f x 100 %% a thread; /proc's range %.2f wide (median)\n",
                    static_cast<int>(threads[i]), rig::percentile(e, 0.5), rig::percentile(e, 0.95),
                    e.empty() ? 0.0 : e.back(), f[i].off, e.size(), f[i].highest, rig::median(f[i].widths));
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int extra = 20000, listings = 30, loops = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--extra") == 0) extra = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--listings") == 0) listings = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--loops") == 0) loops = std::max(1, std::atoi(argv[i + 1]));
    }
    unsetenv("RVSH_LIBRARY");
    // The idle processes first, forked before this process has threads (their page tables are
    // copies of its own).
    std::vector<pid_t> idle = rig::start_sleepers(extra);
    if (idle.size() != static_cast<size_t>(extra)) std::printf("only %zu idle processes could be made\n", idle.size());
    char label[64];
    std::snprintf(label, sizeof label, "+%zu idle processes", idle.size());
    bool ok = run_case(label, 0, listings);
    rig::stop_sleepers(idle);
    std::snprintf(label, sizeof label, "%d busy loops a CPU", loops);
    ok = run_case(label, loops, listings) && ok;
    return ok ? 0 : 1;
}
