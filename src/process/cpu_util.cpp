// The CPU utilisation summary: a node's CPU counters sampled twice, one second apart, shown as
// user, kernel and idle shares.
#include "frame/frame.h"
#include "service/service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace rv {
namespace {

// The counters end at byte 96 of the record; a shorter reply cannot be a sample.
constexpr uint32_t COUNTERS_END = STAT_CPU_SOFTIRQ + 8;

enum share { SHARE_USER, SHARE_KERNEL, SHARE_IDLE, SHARE_COUNT };

constexpr uint32_t TAGS[2][SHARE_COUNT] = {
    {0x45FF0018, 0x45FF0019, 0x45FF001A},
    {0x45FF000E, 0x45FF000F, 0x45FF0010},
};

// One statistics exchange; fills the seven counters, or prints why it could not and returns false.
bool take_sample(cmd_paraminfo *ctx, uint32_t q_handle, uint32_t node, uint64_t (&counters)[CPU_COUNTERS]) {
    void *reply = nullptr;
    uint32_t len = 0;
    int rc = exchange(OPCODE_SYS_STATS, REQ_GET, nullptr, &reply, &len, ctx, q_handle, node,
                      node == NODE_LOCAL ? CALLER_CPU_UTIL_LOCAL : CALLER_CPU_UTIL_REMOTE);
    // A reply too short for the counters is no sample, like a missing one: reported with status 0.
    bool ok = rc == 0 && reply != nullptr && len >= COUNTERS_END;
    if (ok) {
        sys_stat_rec rec;
        std::memset(&rec, 0, sizeof rec);
        std::memcpy(&rec, reply, len < sizeof rec ? len : sizeof rec);
        for (int i = 0; i < CPU_COUNTERS; ++i) counters[i] = stat_counter(&rec, i);
    } else {
        std::printf("couldn't retrieve cpu util, reason: %s (0x%08x)\n", syserr2str(rc), static_cast<unsigned>(rc));
    }
    std::free(reply);
    return ok;
}

// The three shares in percent. When the counters give no usable interval (no time passed, a
// counter went backwards, or the deltas overflow) every share is 0, rather than a figure built
// from a wrapped difference.
void compute_shares(const uint64_t (&first)[CPU_COUNTERS], const uint64_t (&second)[CPU_COUNTERS],
                    float (&shares)[SHARE_COUNT]) {
    uint64_t d[CPU_COUNTERS];
    uint64_t total = 0;
    bool usable = true;
    for (int i = 0; i < CPU_COUNTERS; ++i) {
        d[i] = second[i] - first[i];
        if (second[i] < first[i] || __builtin_add_overflow(total, d[i], &total)) usable = false;
    }
    if (!usable || total == 0) {
        for (float &s : shares) s = 0.0f;
        return;
    }
    uint64_t sums[SHARE_COUNT] = {
        d[CPU_USER] + d[CPU_NICE],
        d[CPU_SYSTEM] + d[CPU_IRQ] + d[CPU_SOFTIRQ],
        d[CPU_IDLE] + d[CPU_IOWAIT],
    };
    // The scale is formed in double and kept in single precision, as are the shares.
    float scale = static_cast<float>(static_cast<double>(total) / 100.0);
    for (int i = 0; i < SHARE_COUNT; ++i) shares[i] = static_cast<float>(sums[i]) / scale;
}

} // namespace
} // namespace rv

// Writes the node's CPU shares over one second, and the note under them, to rx. On a failed
// exchange it prints the reason on the console and writes nothing.
extern "C" void runview_print_cpu_util(rxhandle rx, cmd_paraminfo *ctx, uint32_t node) {
    uint32_t q_handle = RV_NO_QUEUE;
    rv::get_mts_q_handle(ctx, &q_handle);
    const uint32_t *tag = rv::TAGS[ctx->cmd_id == 4 ? 0 : 1];

    uint64_t first[CPU_COUNTERS], second[CPU_COUNTERS];
    if (rv::take_sample(ctx, q_handle, node, first)) {
        sleep(1);
        if (rv::take_sample(ctx, q_handle, node, second)) {
            float shares[rv::SHARE_COUNT];
            rv::compute_shares(first, second, shares);
            cmd_decimal value[rv::SHARE_COUNT];
            cmd_prt_arg a[rv::SHARE_COUNT];
            for (int i = 0; i < rv::SHARE_COUNT; ++i) {
                value[i] = rv::make_decimal(shares[i]);
                cmd_prt_arg_make(&a[i], tag[i], &value[i], sizeof value[i]);
            }
            cmd_prt(rx, "CPU util  :   %5s%% user,   %5s%% kernel,   %5s%% idle\n", &a[rv::SHARE_USER],
                    &a[rv::SHARE_KERNEL], &a[rv::SHARE_IDLE]);
            cmd_prt(rx, "Please note that only processes from the requested vdc are shown above\n");
        }
    }
    rv::release_mts_q_handle(ctx, &q_handle);
}
