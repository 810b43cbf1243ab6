// Reading processes' CPU time from /proc on a thread of its own, and the shares of windows.
#include "cpu_windows.h"
#include "rig.h"

#include <runview/platform.h>
#include <runview/records.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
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

std::vector<double> listing_shares(const std::vector<pid_t> &pids) {
    std::vector<double> out(pids.size(), -1.0);
    if (pids.empty()) return out;
    uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
    uint32_t a = 0, b = static_cast<uint32_t>(pids.front() - 1);
    for (int guard = 0; guard < 100000; ++guard) {
        std::vector<uint8_t> req = info_request(a, b, INFO_CPU, 1);
        void *reply = nullptr;
        uint32_t len = static_cast<uint32_t>(req.size());
        uint8_t ctx[64] = {};
        int rc = cmi_req_resp(3621, REQ_GETNEXT, req.data(), &reply, &len, ctx, ctx, 91, q, 10);
        if (rc != 0 || reply == nullptr || len < PROC_INFO_REC_SIZE) {
            std::free(reply);
            break;
        }
        proc_info_rec row;
        std::memcpy(&row, reply, sizeof row);
        std::free(reply);
        uint32_t pid = ntohl(row.pid);
        for (size_t i = 0; i < pids.size(); ++i) {
            if (pid == static_cast<uint32_t>(pids[i])) out[i] = std::atof(std::string(row.cpu_1sec, strnlen(row.cpu_1sec, sizeof row.cpu_1sec)).c_str());
        }
        if (pid >= static_cast<uint32_t>(pids.back())) break;
        a = ntohl(row.cursor_key);
        b = pid;
    }
    if (q != RV_NO_QUEUE) mts_unbind(q, 0);
    return out;
}

share_judgement judge_share(cpu_recorder &rec, size_t i, double share, int64_t asked, int64_t answered) {
    share_judgement out;
    std::vector<burst> b = rec.bursts(READING_GAP_NS);
    bool first = true;
    for (size_t j = 1; j < b.size(); ++j) {
        bool last_before = b[j].to < asked && (j + 1 == b.size() || b[j + 1].to >= asked);
        if (!last_before && !(b[j].to >= asked && b[j].from < answered)) continue;
        share_range r = rec.range(i, b[j - 1], b[j]);
        if (r.windows == 0) continue;
        out.windows += r.windows;
        double error = share < r.low ? r.low - share : (share > r.high ? share - r.high : 0.0);
        out.error = first ? error : std::min(out.error, error);
        first = false;
        char text[96];
        std::snprintf(text, sizeof text, "%s%.2f .. %.2f", out.ranges.empty() ? "" : ", ", r.low, r.high);
        out.ranges += text;
    }
    return out;
}

} // namespace rig
