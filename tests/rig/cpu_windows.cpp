// Reading processes' CPU time from /proc on a thread of its own, and the shares of windows.
#include "cpu_windows.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <string>

namespace rig {
namespace {

// A reading whose clock readings lie further apart than this was held up between them: it is
// dropped rather than stamped with a blurred moment.
constexpr int64_t BLURRED_NS = 1000000;
constexpr int64_t SCHEDULER_TICK_NS = 10000000; // the longest tick (HZ 100)

} // namespace

int64_t boot_ns() {
    timespec t{};
    clock_gettime(CLOCK_BOOTTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool task_run_ns(pid_t pid, uint64_t &ns) {
    std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) return false;
    ns = 0;
    bool any = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string path = folder + "/" + e->d_name + "/schedstat";
        FILE *f = std::fopen(path.c_str(), "r");
        if (f == nullptr) continue;
        unsigned long long run = 0;
        if (std::fscanf(f, "%llu", &run) == 1) {
            ns += run;
            any = true;
        }
        std::fclose(f);
    }
    closedir(d);
    return any;
}

pid_t thread_named(pid_t pid, const std::string &name) {
    std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) return 0;
    pid_t found = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        FILE *f = std::fopen((folder + "/" + e->d_name + "/comm").c_str(), "r");
        if (f == nullptr) continue;
        char comm[64] = {};
        if (std::fgets(comm, sizeof comm, f) != nullptr && std::string(comm) == name + "\n") found = std::atoi(e->d_name);
        std::fclose(f);
    }
    closedir(d);
    return found;
}

namespace {

bool thread_run_ns(pid_t pid, pid_t tid, uint64_t &ns) {
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat";
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    unsigned long long run = 0;
    bool ok = std::fscanf(f, "%llu", &run) == 1;
    std::fclose(f);
    ns = run;
    return ok;
}

} // namespace

cpu_recorder::cpu_recorder(std::vector<pid_t> watched, pid_t mpid, pid_t mtid)
    : pids(std::move(watched)), marker_pid(mpid), marker_tid(mtid) {
    th = std::thread([this] {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m);
                if (stop) return;
            }
            cpu_reading_set r;
            r.cpu_ns.resize(pids.size());
            int64_t before = boot_ns();
            bool ok = true;
            for (size_t i = 0; i < pids.size() && ok; ++i) ok = task_run_ns(pids[i], r.cpu_ns[i]);
            ok = ok && thread_run_ns(marker_pid, marker_tid, r.marker_ns);
            int64_t after = boot_ns();
            r.at_ns = before + (after - before) / 2;
            if (ok && after - before <= BLURRED_NS) {
                std::lock_guard<std::mutex> lock(m);
                readings.push_back(std::move(r));
            }
            timespec pause{0, 5000000};
            nanosleep(&pause, nullptr);
        }
    });
}

cpu_recorder::~cpu_recorder() {
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    th.join();
}

std::vector<cpu_reading_set> cpu_recorder::taken() {
    std::lock_guard<std::mutex> lock(m);
    return readings;
}

std::vector<burst> cpu_recorder::bursts(int64_t gap_ns) {
    std::vector<cpu_reading_set> r = taken();
    std::vector<burst> out;
    for (size_t k = 1; k < r.size(); ++k) {
        if (r[k].marker_ns == r[k - 1].marker_ns) continue;
        // The kernel adds a running thread's time at its ticks and when it sleeps: it may have
        // begun a tick before the reading that did not show it yet.
        if (!out.empty() && r[k - 1].at_ns - out.back().to < gap_ns) out.back().to = r[k].at_ns;
        else out.push_back({r[k - 1].at_ns - SCHEDULER_TICK_NS, r[k].at_ns});
    }
    return out;
}

share_range cpu_recorder::range(size_t i, const burst &from, const burst &to) {
    std::vector<cpu_reading_set> r = taken();
    share_range out;
    for (const cpu_reading_set &b : r) {
        if (b.at_ns < to.from || b.at_ns > to.to) continue;
        for (const cpu_reading_set &a : r) {
            if (a.at_ns < from.from || a.at_ns > from.to || a.at_ns >= b.at_ns || b.cpu_ns[i] < a.cpu_ns[i]) continue;
            double share = 100.0 * static_cast<double>(b.cpu_ns[i] - a.cpu_ns[i]) / static_cast<double>(b.at_ns - a.at_ns);
            out.low = out.windows == 0 ? share : std::min(out.low, share);
            out.high = out.windows == 0 ? share : std::max(out.high, share);
            ++out.windows;
        }
    }
    return out;
}

} // namespace rig
