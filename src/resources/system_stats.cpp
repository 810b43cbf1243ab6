// The system resources report of the supervisor: load, processes, CPU states from two readings
// of /proc/stat, memory; once, or at an interval until a step fails.
#include "frame/frame.h"
#include "resources/cpu_sampling.h"
#include "service/service.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace rv {
namespace {

struct cpu_shares {
    float user, kernel, idle;
};

// Shares of the seven counter deltas in per cent. A CPU that did not move (a total of 0)
// counts as 100 per cent idle, which also keeps the division finite.
cpu_shares shares_of(const uint64_t (&d)[CPU_COUNTERS]) {
    uint64_t user = d[CPU_USER] + d[CPU_NICE];
    uint64_t kernel = d[CPU_SYSTEM] + d[CPU_IRQ] + d[CPU_SOFTIRQ];
    uint64_t idle = d[CPU_IDLE] + d[CPU_IOWAIT];
    uint64_t total = 0;
    for (uint64_t v : d) total += v;
    if (total == 0) {
        total = 1;
        idle += 1;
    }
    float scale = static_cast<float>(static_cast<double>(total) / 100.0);
    return cpu_shares{static_cast<float>(user) / scale, static_cast<float>(kernel) / scale,
                      static_cast<float>(idle) / scale};
}

// A load as the service gave it: the whole part and the hundredths go into the decimal as they
// are. Adding them in single precision first would show the float's representation error
// (4.14 as 4.13). Hundredths of 100 or more carry into the whole part; a whole part beyond the
// field's range shows as its largest value.
cmd_decimal load_average(const sys_stat_rec *rec, uint32_t whole_offset, uint32_t hundredths_offset) {
    uint64_t whole = stat_u32(rec, whole_offset);
    uint32_t hundredths = stat_u32(rec, hundredths_offset);
    whole += hundredths / 100;
    cmd_decimal d{0, 0, 0, static_cast<int32_t>(hundredths % 100), 2};
    d.int_part = whole > INT32_MAX ? INT32_MAX : static_cast<int32_t>(whole);
    return d;
}

void write_load_and_processes(rxhandle rx, const sys_stat_rec *rec) {
    cmd_decimal load1 = load_average(rec, STAT_LOAD1_WHOLE, STAT_LOAD1_HUNDREDTHS);
    cmd_decimal load5 = load_average(rec, STAT_LOAD5_WHOLE, STAT_LOAD5_HUNDREDTHS);
    cmd_decimal load15 = load_average(rec, STAT_LOAD15_WHOLE, STAT_LOAD15_HUNDREDTHS);
    int32_t total = stat_i32(rec, STAT_PROCS_TOTAL);
    int32_t running = stat_i32(rec, STAT_PROCS_RUNNING);
    cmd_prt_arg a1, a5, a15, at, ar;
    cmd_prt_arg_make(&a1, 0x45FF0052u, &load1, sizeof load1);
    cmd_prt_arg_make(&a5, 0x45FF0053u, &load5, sizeof load5);
    cmd_prt_arg_make(&a15, 0x45FF0054u, &load15, sizeof load15);
    cmd_prt_arg_make(&at, 0x11FF0055u, &total, sizeof total);
    cmd_prt_arg_make(&ar, 0x11FF0056u, &running, sizeof running);
    cmd_prt(rx,
            "Load average:   1 minute: %s   5 minutes: %s   15 minutes: %s\n"
            "Processes   :   %s total, %s running\n",
            &a1, &a5, &a15, &at, &ar);
}

void write_all_cpus(rxhandle rx, const sys_stat_rec *rec) {
    uint64_t d[CPU_COUNTERS];
    for (int c = 0; c < CPU_COUNTERS; ++c) d[c] = stat_counter(rec, c);
    cpu_shares s = shares_of(d);
    cmd_decimal user = make_decimal(s.user), kernel = make_decimal(s.kernel), idle = make_decimal(s.idle);
    cmd_prt_arg au, ak, ai;
    cmd_prt_arg_make(&au, 0x45FF0057u, &user, sizeof user);
    cmd_prt_arg_make(&ak, 0x45FF0058u, &kernel, sizeof kernel);
    cmd_prt_arg_make(&ai, 0x45FF0059u, &idle, sizeof idle);
    cmd_prt(rx, "CPU states  :   %s%% user,   %s%% kernel,   %s%% idle\n", &au, &ak, &ai);
}

void write_one_cpu(rxhandle rx, int32_t cpu, const cpu_sample &old_s, const cpu_sample &new_s) {
    uint64_t d[CPU_COUNTERS];
    for (int c = 0; c < CPU_COUNTERS; ++c) d[c] = sample_counter(new_s, c) - sample_counter(old_s, c);
    cpu_shares s = shares_of(d);
    cmd_decimal user = make_decimal(s.user), kernel = make_decimal(s.kernel), idle = make_decimal(s.idle);
    cmd_prt_arg an, au, ak, ai;
    cmd_prt_arg_make(&an, 0x11FF005Au, &cpu, sizeof cpu);
    cmd_prt_arg_make(&au, 0x45FF005Bu, &user, sizeof user);
    cmd_prt_arg_make(&ak, 0x45FF005Cu, &kernel, sizeof kernel);
    cmd_prt_arg_make(&ai, 0x45FF005Du, &idle, sizeof idle);
    cmd_prt(rx, "\tCPU%s states  :   %s%% user,   %s%% kernel,   %s%% idle\n", &an, &au, &ak, &ai);
}

void write_memory(rxhandle rx, const sys_stat_rec *rec) {
    uint32_t total = stat_u32(rec, STAT_MEM_TOTAL_KB);
    uint32_t used = stat_u32(rec, STAT_MEM_USED_KB);
    uint32_t free_kb = stat_u32(rec, STAT_MEM_FREE_KB);
    cmd_prt_arg at, au, af;
    cmd_prt_arg_make(&at, 0x14FF005Eu, &total, sizeof total);
    cmd_prt_arg_make(&au, 0x14FF005Fu, &used, sizeof used);
    cmd_prt_arg_make(&af, 0x14FF0060u, &free_kb, sizeof free_kb);
    cmd_prt(rx, "Memory usage:   %sK total,   %sK used,   %sK free\n", &at, &au, &af);
}

// The service's record, copied so that a short reply is never read past its end; fields the
// reply did not carry read as 0.
sys_stat_rec copy_reply(const void *reply, uint32_t len) {
    sys_stat_rec rec{};
    std::memcpy(rec.bytes, reply, len < sizeof rec.bytes ? len : sizeof rec.bytes);
    return rec;
}

// The all-CPUs deltas of this pass take the place of the service's own counters.
void replace_counters(sys_stat_rec *rec, const cpu_sample &old_s, const cpu_sample &new_s) {
    for (int c = 0; c < CPU_COUNTERS; ++c)
        stat_set_counter(rec, c, sample_counter(new_s, c) - sample_counter(old_s, c));
}

// What the command holds across its passes.
struct stats_run {
    cpu_sample *old_samples = nullptr;
    cpu_sample *new_samples = nullptr;
    void *reply = nullptr;
    uint32_t q_handle = RV_NO_QUEUE;
};

void release(cmd_paraminfo *ctx, stats_run &run) {
    std::free(run.reply);
    std::free(run.old_samples);
    std::free(run.new_samples);
    run.reply = nullptr;
    run.old_samples = run.new_samples = nullptr;
    release_mts_q_handle(ctx, &run.q_handle);
}

int fail(cmd_paraminfo *ctx, stats_run &run) {
    tosk_print_mts_error_message(1, errno);
    release(ctx, run);
    return 1;
}

} // namespace

void print_stat(rxhandle rx, const sys_stat_rec *rec, const cpu_sample *old_samples,
                const cpu_sample *new_samples, int n) {
    write_load_and_processes(rx, rec);
    write_all_cpus(rx, rec);
    for (int i = 1; i < n; ++i) write_one_cpu(rx, i - 1, old_samples[i], new_samples[i]);
    write_memory(rx, rec);
    send_output(rx, "print_stat", 2257);
}

int show_system_statistics_from(cmd_paraminfo *ctx, const char *stat_path) {
    rxhandle rx = cmd_paraminfo_to_rxhandle(ctx);
    int32_t interval = static_cast<int32_t>(last_param_value(ctx, PARAM_INTERVAL));
    // A negative interval would sleep for decades; it gives one report like no interval.
    if (interval < 0) interval = 0;
    if (interval != 0) std::printf("[show system resources every %d second(s), ctrl-c to exit]\n\n", interval);
    int n = count_cpu_lines_in(stat_path);

    stats_run run;
    get_mts_q_handle(ctx, &run.q_handle);
    if (n <= 0) return fail(ctx, run);
    size_t count = static_cast<size_t>(n);
    run.old_samples = static_cast<cpu_sample *>(std::calloc(count, sizeof(cpu_sample)));
    if (run.old_samples == nullptr) return fail(ctx, run);
    run.new_samples = static_cast<cpu_sample *>(std::calloc(count, sizeof(cpu_sample)));
    if (run.new_samples == nullptr) return fail(ctx, run);
    if (read_cpu_samples_in(stat_path, run.old_samples, n) != 0) return fail(ctx, run);

    for (;;) {
        sleep(interval != 0 ? static_cast<unsigned>(interval) : 1u);
        if (read_cpu_samples_in(stat_path, run.new_samples, n) != 0) return fail(ctx, run);
        uint32_t len = 0;
        if (exchange(OPCODE_SYS_STATS, REQ_GET, nullptr, &run.reply, &len, ctx, run.q_handle,
                     NODE_LOCAL, CALLER_SYSTEM_STATS) != 0 ||
            run.reply == nullptr)
            return fail(ctx, run);
        sys_stat_rec rec = copy_reply(run.reply, len);
        replace_counters(&rec, run.old_samples[0], run.new_samples[0]);
        print_stat(rx, &rec, run.old_samples, run.new_samples, n);
        std::memcpy(run.old_samples, run.new_samples, count * sizeof(cpu_sample));
        std::free(run.reply);
        run.reply = nullptr;
        if (interval == 0) break;
    }
    release(ctx, run);
    return 0;
}

} // namespace rv

extern "C" int runview_show_system_statistics(cmd_paraminfo *ctx) {
    return rv::show_system_statistics_from(ctx, rv::PROC_STAT_PATH);
}
