// Process records from /proc, each listing reading only what its table shows: stat always
// (state, terminal, name, times, sizes, stack start); syscall for the registers (the process
// table's PC, the memory table's stack pointer) of the processes that ran since the last host
// listing; schedstat of every thread for the CPU tables' run time and schedulings, with the
// sampler's 1-second share; statm for the memory table's resident size and prlimit for its
// address-space limit.
#include "proc.h"

#include "proc/held_stat.h"
#include "proc/host_pids.h"
#include "proc/regs_cache.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <unordered_map>

namespace rva {
namespace {

// Below this many processes the caller reads them all.
constexpr size_t CALLER_READS_BELOW = 128;
// A reader's share: every parts-th run of this many pids.
constexpr size_t PIDS_PER_PART = 256;

bool in_vdc(const service_view &s, uint32_t vdc) { return vdc == 1 || s.vdc == vdc || s.type == PROC_TYPE_VG; }

void copy_text(char *dst, size_t size, const char *src) {
    std::memset(dst, 0, size);
    std::memcpy(dst, src, strnlen(src, size));
}

void fill_share(proc_info_rec &r, float share) {
    char text[32] = "0.00"; // what every row of the tables without shares says, without a printf
    if (share != 0.0f) std::snprintf(text, sizeof text, "%.2f", static_cast<double>(share));
    copy_text(r.cpu_1sec, sizeof r.cpu_1sec, text);
    std::memset(r.decimal_text, 0, sizeof r.decimal_text);
    std::memcpy(r.decimal_text, text, strnlen(text, sizeof r.decimal_text - 1)); // always ends in a NUL
}

uint32_t low32(uint64_t v) { return static_cast<uint32_t>(v & 0xFFFFFFFFu); }

uint32_t clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// Where the registers of a pass come from and go (proc/regs_cache.h).
struct regs_io {
    const std::vector<regs_entry> *last; // the last host listing's, or none
    std::vector<regs_entry> *keep;       // this one's, when it lists every host process
};

// One record of a running process, or false when it is gone; threads: its thread count, which
// bounds its share (100 % each) once the shares come.
bool process_record(pid_t pid, read_kind kind, const service_view *svc, const regs_io &regs, bool held,
                    proc_info_rec &r, uint32_t &threads) {
    proc_stat st;
    if (!(held ? read_proc_stat_held(pid, st) : read_proc_stat(pid, st))) return false;
    threads = static_cast<uint32_t>(st.num_threads);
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
    if (kind == READ_CPU) {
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
    // The registers cost a ptrace check; only the tables that show them read them, and only
    // of the processes that ran since the last listing.
    if (kind == READ_PROCESSES || kind == READ_MEMORY) {
        uint32_t sp = 0, pc = 0;
        if (process_regs(regs.last, st, pc, sp, regs.keep)) {
            r.pc = htonl(pc);
            r.stack_ptr = htonl(sp);
        }
    }
    uint64_t limit_kb = 0;
    if (svc != nullptr && svc->memory_limit_kb != 0) {
        limit_kb = svc->memory_limit_kb;
    } else if (kind == READ_MEMORY && !read_as_limit_kb(pid, limit_kb)) {
        limit_kb = 0;
    }
    put_be32(r.mem_limit, clamp32(limit_kb)); // the high half stays zero
    r.mem_alloc = htonl(clamp32(st.vsize / 1024));
    // The memory table shows the exact resident size, what ps shows (statm's resident, the
    // counters of VmRSS); stat's rss is the kernel's quick per-CPU sum and may be some pages
    // off. The other tables do not show it.
    uint64_t rss_kb = st.rss_pages * static_cast<uint64_t>(page_kb());
    if (kind == READ_MEMORY && !read_statm_rss_kb(pid, rss_kb)) rss_kb = st.rss_pages * static_cast<uint64_t>(page_kb());
    r.mem_used = htonl(clamp32(rss_kb));
    r.word148 = htonl(static_cast<uint32_t>(st.processor));
    fill_share(r, 0.0f); // a CPU table's shares come once its rows are read
    return true;
}

// What one task read: its processes' rows, in pid order.
struct task_rows {
    std::vector<proc_info_rec> rows;
    std::vector<pid_t> pids;
    std::vector<uint32_t> threads;
    std::vector<regs_entry> regs;
};

struct pass_inputs {
    read_kind kind;
    std::unordered_map<pid_t, const service_view *> by_pid;
    regs_list last_regs;
    bool keep_regs = false;
};

// pid's row, or false when it ended since the directory was read (it has no row).
bool read_one(const pass_inputs &in, pid_t pid, const regs_io &regs, bool held, proc_info_rec &r,
              uint32_t &threads) {
    auto svc = in.by_pid.find(pid);
    return process_record(pid, in.kind, svc != in.by_pid.end() ? svc->second : nullptr, regs, held, r, threads);
}

void read_pids(const pass_inputs &in, const std::vector<pid_t> &pids, task_rows &out) {
    out.rows.reserve(out.rows.size() + pids.size());
    regs_io regs{in.last_regs.get(), in.keep_regs ? &out.regs : nullptr};
    for (pid_t pid : pids) {
        proc_info_rec r;
        uint32_t threads = 0;
        if (!read_one(in, pid, regs, false, r, threads)) continue;
        out.rows.push_back(r);
        out.pids.push_back(pid);
        out.threads.push_back(threads);
    }
}

// Every host process: its pids (host_pids.h: the last listing's and the stretch of /proc above
// them), in pid order, then its processes read by a few of the pool's threads, each the same
// share of the pids every time (by runs of PIDS_PER_PART pids), so that each reads again through
// the stat files it held since the last listing (held_stat.h) rather than opening them anew.
// Each reads straight into its rows' places among all the rows, so that a pass holds its rows
// once (not in pieces and then again together: 2 x 3.8 MB at 20,000).
void read_host(proc_state &a, const pass_inputs &in, task_rows &all) {
    host_pids_stamp stamp;
    host_pids_now(all.pids, stamp);
    steady::time_point listed_at = steady::now();
    size_t n = all.pids.size();
    all.rows.resize(n);
    all.threads.resize(n);
    std::vector<uint8_t> read(n, 0);
    std::vector<std::vector<regs_entry>> regs(MAX_READER_THREADS);
    auto read_part = [&](size_t k, size_t parts, bool held) {
        regs_io io{in.last_regs.get(), in.keep_regs ? &regs[k] : nullptr};
        if (in.keep_regs) regs[k].reserve(n / parts + PIDS_PER_PART);
        if (held) held_stat_walk_begin();
        for (size_t i = 0; i < n; ++i) {
            if (parts > 1 && (static_cast<size_t>(all.pids[i]) / PIDS_PER_PART) % parts != k) continue;
            read[i] = read_one(in, all.pids[i], io, held, all.rows[i], all.threads[i]) ? 1 : 0;
        }
        if (held) held_stat_walk_end();
    };
    if (n < CALLER_READS_BELOW) {
        read_part(0, 1, false); // a small host: the caller alone
    } else {
        readers_run_pinned(a.readers, [&](size_t k, size_t parts) { read_part(k, parts, true); });
    }
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        if (read[i] == 0) continue;
        if (kept != i) {
            all.rows[kept] = all.rows[i];
            all.pids[kept] = all.pids[i];
            all.threads[kept] = all.threads[i];
        }
        ++kept;
    }
    all.rows.resize(kept);
    all.pids.resize(kept);
    all.threads.resize(kept);
    host_pids_keep(all.pids, stamp);
    a.host_rows.store(kept);
    // Every host process read: the statistics request's count as well.
    sampler_note_process_count(a.smp, static_cast<uint32_t>(kept), listed_at);
    if (in.keep_regs) {
        // Each part's entries are in pid order; the parts' runs interleave.
        size_t entries = 0;
        for (const std::vector<regs_entry> &r : regs) entries += r.size();
        all.regs.reserve(entries);
        for (std::vector<regs_entry> &r : regs) {
            all.regs.insert(all.regs.end(), r.begin(), r.end());
            std::vector<regs_entry>().swap(r);
        }
        std::sort(all.regs.begin(), all.regs.end(), [](const regs_entry &x, const regs_entry &y) { return x.pid < y.pid; });
        regs_keep(a.regs, std::move(all.regs));
    }
}

// The longest a CPU table waits for its shares after it was asked for: the sampler's window
// of a second when sampling was off, and time for its two readings, so that a module's first
// CPU table answers within the chassis' deadline (2 s) whatever its sampler was doing. A table
// that could not have them shows "0.00".
constexpr auto SHARES_WAIT = std::chrono::milliseconds(1500);

// The 1-second shares into a CPU table's rows (by pid, as read), each within its threads' 100 %,
// and out.shares beside them (the sort by share sorts what is shown).
void put_shares(const share_table *t, const std::vector<uint32_t> &threads, std::vector<proc_info_rec> &rows,
                std::vector<float> &shares) {
    shares.assign(rows.size(), 0.0f);
    if (t == nullptr) return;
    for (size_t i = 0; i < rows.size(); ++i) {
        shares[i] = capped_share(share_of(*t, static_cast<pid_t>(ntohl(rows[i].pid))), threads[i]);
        if (shares[i] != 0.0f) fill_share(rows[i], shares[i]);
    }
}

void read_pass(proc_state &a, read_kind kind, uint32_t vdc, steady::time_point asked, pass_result &out) {
    auto rows = std::make_shared<row_set>();
    out.by_pid = rows;
    if (!vdc_exists(a.cfg, vdc)) return;
    pass_inputs in;
    in.kind = kind;
    std::vector<service_view> services = supervisor_view(a.sup);
    for (const service_view &s : services) {
        if (s.pid != 0) in.by_pid[s.pid] = &s;
    }
    if (kind == READ_PROCESSES || kind == READ_MEMORY) {
        in.last_regs = regs_last(a.regs);
        in.keep_regs = vdc == 1; // only a listing of every host process makes the next one's
    }
    task_rows all;
    if (vdc == 1) {
        read_host(a, in, all);
    } else {
        std::vector<pid_t> pids;
        for (const service_view &s : services) {
            if (s.pid != 0 && in_vdc(s, vdc)) pids.push_back(s.pid);
        }
        std::sort(pids.begin(), pids.end());
        read_pids(in, pids, all);
    }
    for (size_t i = 0; i < all.rows.size(); ++i) all.rows[i].word0 = htonl(static_cast<uint32_t>(i + 1));
    // The window began when the table was asked for (listing_rows): its second went on while
    // the rows were read.
    if (kind == READ_CPU) {
        shares_ptr shares;
        sampler_cpu_shares(a.smp, a.cfg.cpu_sampling_idle_s, shares, asked + SHARES_WAIT);
        put_shares(shares.get(), all.threads, all.rows, out.shares);
    }
    rows->rows = std::move(all.rows);
}

// About how many bytes of rows a new pass of vdc will hold: the last host pass's for VDC 1
// (every host process), none to speak of for the others (a few services).
size_t listing_expected_bytes(proc_state &a, uint32_t vdc) {
    return vdc == 1 ? a.host_rows.load() * sizeof(proc_info_rec) : 0;
}

rows_ptr sorted_by_share(const pass_result &r) {
    const std::vector<proc_info_rec> &rows = r.by_pid->rows;
    std::vector<size_t> idx(rows.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    // Highest share first; equal shares by pid, which the rows already are in.
    std::stable_sort(idx.begin(), idx.end(), [&r](size_t x, size_t y) { return r.shares[x] > r.shares[y]; });
    auto sorted = std::make_shared<row_set>();
    sorted->rows.reserve(rows.size());
    for (size_t i : idx) {
        sorted->rows.push_back(rows[i]);
        sorted->rows.back().word0 = htonl(static_cast<uint32_t>(sorted->rows.size()));
    }
    return sorted;
}

} // namespace

read_kind read_kind_of(uint32_t info_type) {
    if (info_type == INFO_CPU || info_type == INFO_CPU_SORTED) return READ_CPU;
    if (info_type == INFO_MEMORY) return READ_MEMORY;
    return READ_PROCESSES;
}

rows_ptr listing_rows(proc_state &a, uint32_t info_type, uint32_t vdc) {
    read_kind kind = read_kind_of(info_type);
    uint32_t key = static_cast<uint32_t>(kind) << 16 | (vdc & 0xFFFFu);
    steady::time_point asked = steady::now();
    if (kind == READ_CPU) sampler_want_cpu_shares(a.smp, a.cfg.cpu_sampling_idle_s);
    std::shared_ptr<pass_result> r =
        pass_rows(a.passes, key, [&](pass_result &out) {
            // The pass's rows count within the listings' budget while they are read.
            size_t coming = listing_expected_bytes(a, vdc);
            snapshot_pass_begins(a.snapstore, coming);
            read_pass(a, kind, vdc, asked, out);
            snapshot_pass_ends(a.snapstore, coming);
            // The readers' pieces are freed now: give their pages back rather than keep them
            // for the next pass (some MiB at 20,000 processes).
            malloc_trim(0);
        });
    if (r->by_pid == nullptr) return std::make_shared<row_set>();
    if (info_type != INFO_CPU_SORTED) return r->by_pid;
    std::call_once(r->sorted_once, [&r] { r->sorted = sorted_by_share(*r); });
    return r->sorted;
}

rows_ptr rows_after(const rows_ptr &rows, uint32_t after) {
    auto tail = std::make_shared<row_set>();
    for (const proc_info_rec &r : rows->rows) {
        if (ntohl(r.pid) > after) tail->rows.push_back(r);
    }
    return tail;
}

void build_not_running(proc_state &a, uint32_t vdc, std::vector<proc_info_rec> &rows) {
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
