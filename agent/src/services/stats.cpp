// The statistics service, opcode 3612: load, process counts, the CPU counters, memory and the
// sampler's utilisation averages, read when asked.
#include "services.h"

#include <runview/platform.h>
#include <runview/records.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

namespace rva {

uint32_t handle_stats(agent &a, uint32_t req_kind, std::vector<uint8_t> &out) {
    if (req_kind != REQ_GET) return RVE_BAD_REQUEST;
    host_cpu cpu;
    host_load load;
    host_mem mem;
    if (!read_host_cpu(cpu) || !read_host_load(load) || !read_host_mem(mem)) return RVE_UNAVAILABLE;
    utilisation u = sampler_utilisation(a.proc.smp);
    uint32_t procs_total = sampler_process_count(a.proc.smp);
    out.assign(SYS_STAT_REC_SIZE, 0);
    uint8_t *p = out.data();
    // The 1, 5 and 15 minute loads stand 8 bytes apart, each its whole part then its hundredths.
    for (int i = 0; i < 3; ++i) {
        put_be32(p + STAT_LOAD1_WHOLE + 8 * i, load.whole[i]);
        put_be32(p + STAT_LOAD1_HUNDREDTHS + 8 * i, load.hundredths[i]);
    }
    put_be32(p + STAT_PROCS_RUNNING, cpu.procs_running);
    put_be32(p + STAT_PROCS_TOTAL, procs_total);
    for (int i = 0; i < CPU_COUNTERS; ++i) put_be64(p + STAT_CPU_USER + 8 * i, cpu.counters[i]);
    // Used is what is not available to new work, so used and free add up to the total.
    uint64_t avail = mem.available_kb <= mem.total_kb ? mem.available_kb : mem.total_kb;
    auto kb32 = [](uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); };
    put_be32(p + STAT_MEM_TOTAL_KB, kb32(mem.total_kb));
    put_be32(p + STAT_MEM_USED_KB, kb32(mem.total_kb - avail));
    put_be32(p + STAT_MEM_FREE_KB, kb32(avail));
    put_be32(p + STAT_CPU_UTIL_5SEC, static_cast<uint32_t>(u.util_5s));
    put_be32(p + STAT_CPU_UTIL_1MIN, static_cast<uint32_t>(u.util_1m));
    put_be32(p + STAT_CPU_UTIL_5MIN, static_cast<uint32_t>(u.util_5m));
    return 0;
}

} // namespace rva
