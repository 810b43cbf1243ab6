// The registers of processes that have not run since the last host listing read them.
// /proc/PID/syscall, their only source, costs a ptrace check and a wait for the task: about as
// much as the whole of stat. A process's CPU-time clock (one system call, no file) says whether
// any of its threads has run at all, and a process that has not run still has the registers it
// had; so a listing reads syscall only for the processes that ran since the last one.
#pragma once

#include "proc/procfs.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace rva {

// What a listing read of one process's registers (the low 32 bits the records carry), and when.
struct regs_entry {
    pid_t pid;
    uint32_t start_lo; // the low bits of its start time: a pid used again is another process
    uint32_t pc, sp;
    uint64_t cpu_ns;   // its CPU time before the registers were read
};
using regs_list = std::shared_ptr<const std::vector<regs_entry>>; // by pid, never changed once made

// The entries of the last listing of every host process.
struct regs_cache {
    std::mutex m;
    regs_list last;
};

regs_list regs_last(regs_cache &c);
void regs_keep(regs_cache &c, std::vector<regs_entry> entries); // entries by pid

// pid's registers: from last when the process has not run since they were read there, else from
// /proc; false when they cannot be read (a running task has none to show). The entry for the
// next listing is appended to keep when given.
bool process_regs(const std::vector<regs_entry> *last, const proc_stat &st, uint32_t &pc, uint32_t &sp,
                  std::vector<regs_entry> *keep);

} // namespace rva
