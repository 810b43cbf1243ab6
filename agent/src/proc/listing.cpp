// Process records from /proc: stat for state, terminal, times, sizes and stack start;
// schedstat (of every thread) for run time and times scheduled; status for the memory table's
// resident size; syscall for the registers; limits for the address-space limit; the sampler for
// the 1-second share.
#include "listing.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>

namespace rva {
namespace {

constexpr size_t MAX_READERS = 6;
constexpr size_t PIDS_PER_READER = 64;

bool in_vdc(const service_view &s, uint32_t vdc) { return vdc == 1 || s.vdc == vdc || s.type == PROC_TYPE_VG; }

void copy_text(char *dst, size_t size, const char *src) {
    std::memset(dst, 0, size);
    std::memcpy(dst, src, strnlen(src, size));
}

void fill_share(proc_info_rec &r, float share) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(share));
    copy_text(r.cpu_1sec, sizeof r.cpu_1sec, text);
    std::memset(r.decimal_text, 0, sizeof r.decimal_text);
    std::snprintf(r.decimal_text, sizeof r.decimal_text, "%.2f", static_cast<double>(share));
}

uint32_t low32(uint64_t v) { return static_cast<uint32_t>(v & 0xFFFFFFFFu); }

uint32_t clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// One record of a running process, or false when it is gone.
bool process_record(pid_t pid, uint32_t type, const service_view *svc, const float *share,
                    proc_info_rec &r) {
    proc_stat st;
    if (!read_proc_stat(pid, st)) return false;
    std::memset(&r, 0, sizeof r);
    r.pid = htonl(static_cast<uint32_t>(pid));
    r.word12 = htonl(static_cast<uint32_t>(st.ppid));
    r.state = st.state;
    char tty[16];
    tty_name(st.tty_nr, tty, sizeof tty);
    std::memcpy(r.tty, tty, strnlen(tty, sizeof r.tty));
    r.stack_base = htonl(low32(st.startstack));
    copy_text(r.name, sizeof r.name, svc != nullptr ? svc->name.c_str() : st.comm);
    // Only the CPU tables show the run time: the whole process's, every thread's run time and
    // schedulings. Threads that ended leave no schedstat, but their time stays in utime + stime
    // (what top shows), so the run time is the larger of the two; uSecs is the live threads'
    // time per scheduling.
    if (type == INFO_CPU || type == INFO_CPU_SORTED) {
        uint64_t run_ns = 0, slices = 0;
        if (!read_process_schedstat(pid, st.num_threads, run_ns, slices)) run_ns = slices = 0;
        uint64_t tick_ms = (st.utime + st.stime) * 1000 / static_cast<uint64_t>(clock_ticks());
        uint64_t run_ms = run_ns / 1000000;
        r.runtime_ms = htonl(low32(run_ms > tick_ms ? run_ms : tick_ms));
        r.invoked = htonl(low32(slices));
        r.usecs = htonl(slices != 0 ? clamp32(run_ns / slices / 1000) : 0);
    }
    r.start_cnt = htonl(svc != nullptr ? svc->start_count : 1);
    r.type = htonl(svc != nullptr ? svc->type : static_cast<uint32_t>(PROC_TYPE_O));
    // The registers cost a ptrace check; only the tables that show them read them.
    if (type == INFO_PROCESSES || type == INFO_MEMORY) {
        uint64_t sp = 0, pc = 0;
        if (read_syscall_regs(pid, sp, pc)) {
            r.pc = htonl(low32(pc));
            r.stack_ptr = htonl(low32(sp));
        }
    }
    uint64_t limit_kb = 0;
    if (svc != nullptr && svc->memory_limit_kb != 0) {
        limit_kb = svc->memory_limit_kb;
    } else if (type == INFO_MEMORY && !read_as_limit_kb(pid, limit_kb)) {
        limit_kb = 0;
    }
    put_be32(r.mem_limit, clamp32(limit_kb)); // the high half stays zero
    r.mem_alloc = htonl(clamp32(st.vsize / 1024));
    // The memory table shows VmRSS, exact and what ps shows; stat's rss is the kernel's quick
    // per-CPU sum and may be some pages off. The other tables do not show it.
    uint64_t rss_kb = st.rss_pages * static_cast<uint64_t>(page_kb());
    if (type == INFO_MEMORY && !read_vm_rss_kb(pid, rss_kb)) rss_kb = st.rss_pages * static_cast<uint64_t>(page_kb());
    r.mem_used = htonl(clamp32(rss_kb));
    r.word148 = htonl(static_cast<uint32_t>(st.processor));
    fill_share(r, share != nullptr ? *share : 0.0f);
    return true;
}

} // namespace

void build_listing(agent &a, uint32_t type, uint32_t vdc, std::vector<proc_info_rec> &rows) {
    rows.clear();
    if (!vdc_exists(a.cfg, vdc)) return;
    std::vector<service_view> services = supervisor_view(a.sup);
    std::unordered_map<pid_t, const service_view *> by_pid;
    for (const service_view &s : services) {
        if (s.pid != 0) by_pid[s.pid] = &s;
    }
    std::unordered_map<pid_t, float> shares;
    if (type == INFO_CPU || type == INFO_CPU_SORTED) {
        sampler_cpu_shares(a.smp, a.cfg.cpu_sampling_idle_s, shares);
    } else {
        sampler_recent_shares(a.smp, shares);
    }
    std::vector<pid_t> pids;
    if (vdc == 1) {
        list_pids(pids);
    } else {
        for (const service_view &s : services) {
            if (s.pid != 0 && in_vdc(s, vdc)) pids.push_back(s.pid);
        }
        std::sort(pids.begin(), pids.end());
    }
    // Reading /proc costs some 30 us a process and parallelises well: one thread more for every
    // 64 processes (up to six), each over its own stretch of pids, the results kept in pid
    // order; a thread costs far less than the 2 ms a stretch takes to read.
    std::vector<proc_info_rec> all(pids.size());
    std::vector<float> all_share(pids.size(), 0.0f);
    std::vector<uint8_t> ok(pids.size(), 0);
    auto read_range = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            auto svc = by_pid.find(pids[i]);
            auto share = shares.find(pids[i]);
            if (share != shares.end()) all_share[i] = share->second;
            ok[i] = process_record(pids[i], type, svc != by_pid.end() ? svc->second : nullptr,
                                   share != shares.end() ? &share->second : nullptr, all[i]);
        }
    };
    size_t workers = std::min<size_t>(MAX_READERS, pids.size() / PIDS_PER_READER + 1);
    unsigned cores = std::thread::hardware_concurrency();
    if (cores != 0 && workers > cores) workers = cores;
    std::vector<std::thread> threads;
    size_t step = (pids.size() + workers - 1) / (workers != 0 ? workers : 1);
    for (size_t w = 1; w < workers; ++w) {
        size_t from = w * step, to = std::min(pids.size(), from + step);
        if (from < to) threads.emplace_back(read_range, from, to);
    }
    read_range(0, std::min(pids.size(), step));
    for (std::thread &t : threads) t.join();
    rows.reserve(pids.size());
    std::vector<float> order;
    order.reserve(pids.size());
    for (size_t i = 0; i < pids.size(); ++i) {
        if (!ok[i]) continue; // ended since the directory was read
        rows.push_back(all[i]);
        order.push_back(all_share[i]);
    }
    if (type == INFO_CPU_SORTED) {
        std::vector<size_t> idx(rows.size());
        for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
        // Highest share first; equal shares by pid, which the rows already are in.
        std::stable_sort(idx.begin(), idx.end(), [&order](size_t x, size_t y) { return order[x] > order[y]; });
        std::vector<proc_info_rec> sorted;
        sorted.reserve(rows.size());
        for (size_t i : idx) sorted.push_back(rows[i]);
        rows.swap(sorted);
    }
    for (size_t i = 0; i < rows.size(); ++i) rows[i].word0 = htonl(static_cast<uint32_t>(i + 1));
}

void build_not_running(agent &a, uint32_t vdc, std::vector<proc_info_rec> &rows) {
    rows.clear();
    if (!vdc_exists(a.cfg, vdc)) return;
    for (const service_view &s : supervisor_view(a.sup)) {
        if (s.pid != 0 || !in_vdc(s, vdc)) continue;
        proc_info_rec r;
        std::memset(&r, 0, sizeof r);
        // This list travels in host order, as its readers take it.
        r.word0 = static_cast<uint32_t>(rows.size() + 1);
        r.pid = static_cast<uint32_t>(s.last_pid);
        r.state = s.failed ? 'E' : 'N';
        r.tty[0] = '-';
        copy_text(r.name, sizeof r.name, s.name.c_str());
        r.start_cnt = s.start_count;
        r.type = s.type;
        uint32_t limit = clamp32(s.memory_limit_kb);
        std::memcpy(r.mem_limit, &limit, sizeof limit);
        copy_text(r.cpu_1sec, sizeof r.cpu_1sec, "0.00");
        rows.push_back(r);
    }
}

} // namespace rva
