#include "proc/regs_cache.h"

#include <algorithm>

namespace rva {

regs_list regs_last(regs_cache &c) {
    std::lock_guard<std::mutex> lock(c.m);
    return c.last;
}

void regs_keep(regs_cache &c, std::vector<regs_entry> entries) {
    auto kept = std::make_shared<const std::vector<regs_entry>>(std::move(entries));
    std::lock_guard<std::mutex> lock(c.m);
    c.last = std::move(kept);
}

bool process_regs(const std::vector<regs_entry> *last, const proc_stat &st, uint32_t &pc, uint32_t &sp,
                  std::vector<regs_entry> *keep) {
    auto start_lo = static_cast<uint32_t>(st.starttime);
    // The CPU time first: a process that runs between the two readings shows more of it next
    // time, so its registers are read again rather than kept stale.
    uint64_t cpu_ns = 0;
    bool timed = read_process_cpu_ns(st.pid, cpu_ns);
    if (timed && last != nullptr && st.state != 'R') {
        auto it = std::lower_bound(last->begin(), last->end(), st.pid,
                                   [](const regs_entry &e, pid_t pid) { return e.pid < pid; });
        if (it != last->end() && it->pid == st.pid && it->start_lo == start_lo && it->cpu_ns == cpu_ns) {
            pc = it->pc;
            sp = it->sp;
            if (keep != nullptr) keep->push_back(*it);
            return true;
        }
    }
    uint64_t sp64 = 0, pc64 = 0;
    if (!read_syscall_regs(st.pid, sp64, pc64)) return false;
    pc = static_cast<uint32_t>(pc64 & 0xFFFFFFFFu);
    sp = static_cast<uint32_t>(sp64 & 0xFFFFFFFFu);
    if (timed && keep != nullptr) keep->push_back(regs_entry{st.pid, start_lo, pc, sp, cpu_ns});
    return true;
}

} // namespace rva
