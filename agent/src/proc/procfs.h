// Readers of one process's files of /proc: stat, schedstat, status, statm, syscall registers,
// limits, its CPU-time clock; with the lists of processes (pid_list.h) and the host's own files
// (host_files.h), which every user of these needs too. Every read goes through a small stack
// buffer; nothing allocates.
#pragma once

#include "proc/host_files.h"
#include "proc/pid_list.h"

#include <runview/records.h>

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace rva {

// What /proc/PID/stat tells of one process.
struct proc_stat {
    pid_t pid;
    char state;
    char comm[64];
    pid_t ppid;
    uint32_t tty_nr;
    uint64_t utime, stime; // clock ticks, all threads
    uint32_t num_threads;
    uint64_t starttime;    // clock ticks after boot
    uint64_t vsize;        // bytes
    uint64_t rss_pages;    // the kernel's quick sum, which may lag VmRSS by some pages
    uint64_t startstack;
    int32_t processor;
};

bool read_proc_stat(pid_t pid, proc_stat &out);
// The same through the file the calling reader holds for pid within its walk (held_stat.h).
bool read_proc_stat_held(pid_t pid, proc_stat &out);
// Run time on the CPU (ns) and times scheduled, of the main thread.
bool read_schedstat(pid_t pid, uint64_t &run_ns, uint64_t &slices);
// The same summed over every thread the process has now (threads that ended are not counted);
// with num_threads of 1, the main thread's alone, without listing the task folder.
bool read_process_schedstat(pid_t pid, uint32_t num_threads, uint64_t &run_ns, uint64_t &slices);
// VmRSS of /proc/PID/status in KiB: the exact resident size, as ps shows it (0 for a kernel
// thread, which has none).
bool read_vm_rss_kb(pid_t pid, uint64_t &kb);
// The same from /proc/PID/statm, which the kernel makes from the same counters at half the
// cost: its resident pages in KiB.
bool read_statm_rss_kb(pid_t pid, uint64_t &kb);
// The CPU time of the whole process (every thread, those that ended included) in nanoseconds,
// from its CPU-time clock: one system call, no file, and any process may be asked.
bool read_process_cpu_ns(pid_t pid, uint64_t &ns);
// Stack pointer and program counter from /proc/PID/syscall, when the kernel lets us read them
// and the process is not running at that moment.
bool read_syscall_regs(pid_t pid, uint64_t &sp, uint64_t &pc);
// The soft address-space limit in KiB; 0xFFFFFFFF for none. prlimit, or /proc/PID/limits
// where prlimit may not ask (another user's process, without CAP_SYS_RESOURCE).
bool read_as_limit_kb(pid_t pid, uint64_t &kb);
// The same from the text of /proc/PID/limits alone.
bool read_as_limit_kb_text(pid_t pid, uint64_t &kb);
// VmSize, VmRSS and the proportional set size (Pss), in KiB; name from the status file. Pss
// needs the right to read the process's memory maps: without it (an agent that is not root and
// another user's process) pss_kb is VmRSS, pss_read false and rollup_errno why smaps_rollup
// could not be read (EACCES, ENOENT on a kernel without it, ...; 0 when it was empty).
bool read_mem_usage(pid_t pid, char *name, size_t name_size, uint64_t &virt_kb, uint64_t &pss_kb,
                    uint64_t &rss_kb, bool &pss_read, int &rollup_errno);

// The terminal name for a tty_nr ("pts/3", "tty1", "ttyS0", "?" for none), bounded by size.
void tty_name(uint32_t tty_nr, char *out, size_t size);

// The parsers of the readers above, over a file's text as read (NUL-terminated, possibly cut
// short), so that any text can be tried on them. rollup may be null (no smaps_rollup could be
// read).
bool parse_proc_stat(const char *text, pid_t pid, proc_stat &out);
bool parse_schedstat(const char *text, uint64_t &run_ns, uint64_t &slices);
bool parse_syscall_regs(const char *text, uint64_t &sp, uint64_t &pc);
bool parse_as_limit_kb(const char *text, uint64_t &kb);
bool parse_mem_usage(const char *status, const char *rollup, char *name, size_t name_size,
                     uint64_t &virt_kb, uint64_t &pss_kb, uint64_t &rss_kb, bool &pss_read);

long clock_ticks();
long page_kb();

} // namespace rva
