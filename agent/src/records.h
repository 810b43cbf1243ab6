// Layouts of the records the agent sends: the process record, the log record and the
// statistics record, written field by field in network byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rva {

// The 188-byte process record as it travels.
struct proc_record {
    uint32_t row;        // the row's place in its listing, from 1
    uint32_t cursor_key; // the listing's snapshot
    uint32_t pid;
    uint32_t ppid;
    uint32_t reserved16;
    char state;
    char tty[7];
    uint32_t pc;
    uint32_t stack_ptr;
    uint32_t stack_base;
    char name[64];
    uint32_t invoked;
    uint32_t start_cnt;
    uint32_t type;
    uint32_t mem_limit; // the high half of the 8-byte field travels as zero
    uint32_t mem_limit_pad;
    uint32_t reserved124;
    uint32_t mem_alloc;
    uint32_t mem_used;
    char share_text[8]; // the 1-second share again, shorter
    uint32_t usecs;
    uint32_t processor;
    uint32_t runtime_ms;
    char cpu_1sec[32];
};
static_assert(sizeof(proc_record) == 188);
static_assert(offsetof(proc_record, cursor_key) == 4);
static_assert(offsetof(proc_record, pid) == 8);
static_assert(offsetof(proc_record, state) == 20);
static_assert(offsetof(proc_record, tty) == 21);
static_assert(offsetof(proc_record, pc) == 28);
static_assert(offsetof(proc_record, stack_ptr) == 32);
static_assert(offsetof(proc_record, stack_base) == 36);
static_assert(offsetof(proc_record, name) == 40);
static_assert(offsetof(proc_record, invoked) == 104);
static_assert(offsetof(proc_record, start_cnt) == 108);
static_assert(offsetof(proc_record, type) == 112);
static_assert(offsetof(proc_record, mem_limit) == 116);
static_assert(offsetof(proc_record, reserved124) == 124);
static_assert(offsetof(proc_record, mem_alloc) == 128);
static_assert(offsetof(proc_record, mem_used) == 132);
static_assert(offsetof(proc_record, share_text) == 136);
static_assert(offsetof(proc_record, usecs) == 144);
static_assert(offsetof(proc_record, processor) == 148);
static_assert(offsetof(proc_record, runtime_ms) == 152);
static_assert(offsetof(proc_record, cpu_1sec) == 156);
constexpr size_t PROC_RECORD_SIZE = sizeof(proc_record);

// The fixed head of a log record; the log file's path follows at 80, NUL-terminated.
struct log_record_head {
    int32_t pid;
    int32_t time;
    int32_t wait_status;
    uint8_t normal, stack, core, reserved15;
    char entry_text[64];
};
static_assert(sizeof(log_record_head) == 80);
static_assert(offsetof(log_record_head, normal) == 12);
static_assert(offsetof(log_record_head, core) == 14);
static_assert(offsetof(log_record_head, entry_text) == 16);

// Byte offsets of the 144-byte statistics record.
enum stat_offset : size_t {
    ST_LOAD1 = 0,         // whole, then hundredths; 1, 5 and 15 minutes
    ST_PROCS_RUNNING = 24,
    ST_PROCS_TOTAL = 28,
    ST_CPU = 40,          // seven 64-bit counters, high word first
    ST_MEM_TOTAL = 96,
    ST_MEM_USED = 100,
    ST_MEM_FREE = 104,
    ST_UTIL_5S = 132,
    ST_UTIL_1M = 136,
    ST_UTIL_5M = 140,
    ST_SIZE = 144,
};

} // namespace rva
