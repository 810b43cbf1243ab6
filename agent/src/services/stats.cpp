// The statistics service, opcode 3612: load, process counts, the CPU counters, memory and the
// sampler's utilisation averages, read when asked.
#include "agent_impl.h"
#include "records.h"

#include <runview/platform.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

namespace rva {

uint32_t handle_stats(agent &a, uint32_t req_kind, std::vector<uint8_t> &out) {
    if (req_kind != REQ_GET) return RVE_BAD_REQUEST;
    host_cpu cpu;
    host_load load;
    host_mem mem;
    if (!read_host_cpu(cpu) || !read_host_load(load) || !read_host_mem(mem)) return RVE_UNAVAILABLE;
    utilisation u = sampler_utilisation(a.smp);
    if (u.procs_total == 0) u.procs_total = count_processes();
    out.assign(ST_SIZE, 0);
    uint8_t *p = out.data();
    for (int i = 0; i < 3; ++i) {
        rvw::put_be32(p + ST_LOAD1 + 8 * i, load.whole[i]);
        rvw::put_be32(p + ST_LOAD1 + 8 * i + 4, load.hundredths[i]);
    }
    rvw::put_be32(p + ST_PROCS_RUNNING, cpu.procs_running);
    rvw::put_be32(p + ST_PROCS_TOTAL, u.procs_total);
    for (int i = 0; i < 7; ++i) {
        rvw::put_be32(p + ST_CPU + 8 * i, static_cast<uint32_t>(cpu.counters[i] >> 32));
        rvw::put_be32(p + ST_CPU + 8 * i + 4, static_cast<uint32_t>(cpu.counters[i]));
    }
    // Used is what is not available to new work, so used and free add up to the total.
    uint64_t avail = mem.available_kb <= mem.total_kb ? mem.available_kb : mem.total_kb;
    auto kb32 = [](uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); };
    rvw::put_be32(p + ST_MEM_TOTAL, kb32(mem.total_kb));
    rvw::put_be32(p + ST_MEM_USED, kb32(mem.total_kb - avail));
    rvw::put_be32(p + ST_MEM_FREE, kb32(avail));
    rvw::put_be32(p + ST_UTIL_5S, static_cast<uint32_t>(u.util_5s));
    rvw::put_be32(p + ST_UTIL_1M, static_cast<uint32_t>(u.util_1m));
    rvw::put_be32(p + ST_UTIL_5M, static_cast<uint32_t>(u.util_5m));
    return 0;
}

} // namespace rva
