// Readings of a process's CPU time, each with its own clock, and the shares between them.
#include "cpu_window.h"

#include "procfs.h"

#include <ctime>

namespace rva {
namespace {

// A reading whose two clock readings lie further apart than this was held up (preempted)
// between them: its moment is known only to within that, so it is read again.
constexpr int64_t BLURRED_NS = 200000;
constexpr int READ_ATTEMPTS = 3;

float percent(uint64_t cpu_ns, int64_t window_ns) {
    if (window_ns <= 0) return 0.0f;
    return static_cast<float>(100.0 * static_cast<double>(cpu_ns) / static_cast<double>(window_ns));
}

} // namespace

int64_t boot_clock_ns() {
    timespec t{};
    clock_gettime(CLOCK_BOOTTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool read_cpu_reading(pid_t pid, cpu_reading &out) {
    int64_t best = -1;
    for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
        int64_t before = boot_clock_ns();
        uint64_t ns = 0;
        if (!read_process_cpu_ns(pid, ns)) return best >= 0; // ended meanwhile: the reading it had
        int64_t after = boot_clock_ns();
        if (best < 0 || after - before < best) {
            best = after - before;
            out = cpu_reading{ns, before + (after - before) / 2};
        }
        if (best <= BLURRED_NS) break;
    }
    return true;
}

bool read_start_ns(pid_t pid, int64_t &out) {
    proc_stat st;
    if (!read_proc_stat(pid, st)) return false;
    long hz = clock_ticks();
    out = static_cast<int64_t>(st.starttime / static_cast<uint64_t>(hz)) * 1000000000 +
          static_cast<int64_t>(st.starttime % static_cast<uint64_t>(hz)) * 1000000000 / hz;
    return true;
}

float share_between(const cpu_reading &before, const cpu_reading &now) {
    if (now.cpu_ns < before.cpu_ns) return 0.0f;
    return percent(now.cpu_ns - before.cpu_ns, now.at_ns - before.at_ns);
}

float share_since_start(int64_t start_ns, const cpu_reading &now) {
    return percent(now.cpu_ns, now.at_ns - start_ns);
}

float capped_share(float share, uint32_t threads) {
    float cap = 100.0f * static_cast<float>(threads > 0 ? threads : 1);
    return share > cap ? cap : share;
}

} // namespace rva
