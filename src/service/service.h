// Service requests and the records that come back: queue handles, the process information
// request and its cursor, process and statistics records, the module directory.
#pragma once

#include <runview.h>

#include <cstddef>
#include <cstdint>

// ---- wire records (network byte order as they arrive) ----

// The 80-byte process information request.
struct sysmgr_info_req {
    uint32_t cursor_a;
    uint32_t cursor_b;
    uint32_t info_type;
    uint32_t vdc_id;
    char cursor_name[64];
};
static_assert(sizeof(sysmgr_info_req) == 80);
static_assert(offsetof(sysmgr_info_req, vdc_id) == 12);
static_assert(offsetof(sysmgr_info_req, cursor_name) == 16);

// One process record, 188 bytes. mem_limit sits at an offset that is not 8-aligned, so it is
// kept as bytes and read through proc_mem_limit().
struct proc_info_rec {
    uint32_t word0;
    uint32_t cursor_key;
    uint32_t pid;
    uint32_t word12;
    uint32_t word16;
    char state;
    char tty[7];
    uint32_t pc;
    uint32_t stack_ptr;
    uint32_t stack_base;
    char name[64];
    uint32_t invoked;
    uint32_t start_cnt;
    uint32_t type;
    uint8_t mem_limit[8];
    uint32_t word124;
    uint32_t mem_alloc;
    uint32_t mem_used;
    char decimal_text[8];
    uint32_t usecs;
    uint32_t word148;
    uint32_t runtime_ms;
    char cpu_1sec[32];
};
static_assert(sizeof(proc_info_rec) == 188);
static_assert(offsetof(proc_info_rec, cursor_key) == 4);
static_assert(offsetof(proc_info_rec, pid) == 8);
static_assert(offsetof(proc_info_rec, state) == 20);
static_assert(offsetof(proc_info_rec, tty) == 21);
static_assert(offsetof(proc_info_rec, pc) == 28);
static_assert(offsetof(proc_info_rec, stack_ptr) == 32);
static_assert(offsetof(proc_info_rec, stack_base) == 36);
static_assert(offsetof(proc_info_rec, name) == 40);
static_assert(offsetof(proc_info_rec, invoked) == 104);
static_assert(offsetof(proc_info_rec, start_cnt) == 108);
static_assert(offsetof(proc_info_rec, type) == 112);
static_assert(offsetof(proc_info_rec, mem_limit) == 116);
static_assert(offsetof(proc_info_rec, word124) == 124);
static_assert(offsetof(proc_info_rec, mem_alloc) == 128);
static_assert(offsetof(proc_info_rec, mem_used) == 132);
static_assert(offsetof(proc_info_rec, decimal_text) == 136);
static_assert(offsetof(proc_info_rec, usecs) == 144);
static_assert(offsetof(proc_info_rec, runtime_ms) == 152);
static_assert(offsetof(proc_info_rec, cpu_1sec) == 156);

constexpr uint32_t PROC_INFO_REC_SIZE = sizeof(proc_info_rec);

// The 144-byte statistics record, kept in network byte order; read with the stat_* readers.
struct sys_stat_rec {
    uint8_t bytes[144];
};
static_assert(sizeof(sys_stat_rec) == 144);

constexpr uint32_t SYS_STAT_REC_SIZE = sizeof(sys_stat_rec);

// Byte offsets of the statistics record's fields.
enum sys_stat_offset : uint32_t {
    STAT_LOAD1_WHOLE = 0,
    STAT_LOAD1_HUNDREDTHS = 4,
    STAT_LOAD5_WHOLE = 8,
    STAT_LOAD5_HUNDREDTHS = 12,
    STAT_LOAD15_WHOLE = 16,
    STAT_LOAD15_HUNDREDTHS = 20,
    STAT_PROCS_RUNNING = 24,
    STAT_PROCS_TOTAL = 28,
    STAT_CPU_USER = 40,
    STAT_CPU_NICE = 48,
    STAT_CPU_SYSTEM = 56,
    STAT_CPU_IDLE = 64,
    STAT_CPU_IOWAIT = 72,
    STAT_CPU_IRQ = 80,
    STAT_CPU_SOFTIRQ = 88,
    STAT_MEM_TOTAL_KB = 96,
    STAT_MEM_USED_KB = 100,
    STAT_MEM_FREE_KB = 104,
    STAT_CPU_UTIL_5SEC = 132,
    STAT_CPU_UTIL_1MIN = 136,
    STAT_CPU_UTIL_5MIN = 140,
};

// The seven CPU counters, in the order of a cpu line of /proc/stat.
constexpr int CPU_COUNTERS = 7;
enum cpu_counter { CPU_USER, CPU_NICE, CPU_SYSTEM, CPU_IDLE, CPU_IOWAIT, CPU_IRQ, CPU_SOFTIRQ };

// One slot of the module directory, 16 bytes.
struct module_entry {
    uint8_t mod_type;
    uint8_t reserved1[3];
    uint8_t mod_present;
    uint8_t mod_status;
    uint8_t reserved6[10];
};
static_assert(sizeof(module_entry) == 16);
static_assert(offsetof(module_entry, mod_present) == 4);
static_assert(offsetof(module_entry, mod_status) == 5);

constexpr uint8_t MODULE_ABSENT = 5;

namespace rv {

// ---- queue handles ----

// Writes the queue to use into *handle: the context's own, else one bound for the exchange.
int get_mts_q_handle(const cmd_paraminfo *ctx, uint32_t *handle);
// Unbinds a queue that get_mts_q_handle bound.
int release_mts_q_handle(const cmd_paraminfo *ctx, uint32_t *handle);

// ---- process records ----

// Brings a paged process record to host order in place; mem_limit becomes 64 bits.
void fix_proc_info_rec(proc_info_rec *rec);
// The record's memory limit after the fix-up.
uint64_t proc_mem_limit(const proc_info_rec *rec);

// ---- statistics records ----

uint32_t stat_u32(const sys_stat_rec *rec, uint32_t offset);
int32_t stat_i32(const sys_stat_rec *rec, uint32_t offset);
uint64_t stat_counter(const sys_stat_rec *rec, int counter);
void stat_set_counter(sys_stat_rec *rec, int counter, uint64_t value);

// ---- cursor protocol ----

// Pages through the records of one listing, one exchange and one record at a time.
struct pager {
    cmd_paraminfo *ctx;
    uint32_t cursor_a;
    uint32_t cursor_b;
    char name[65];     // the next request's name; empty when has_name is false
    bool has_name;     // false: the request carries a null name
    uint32_t info_type;
    uint16_t vdc;
    uint32_t node;
    uint32_t min_len;  // a shorter reply ends the listing
    void *record;      // the record held, or null
    uint32_t record_len;
    int last_result;   // result of the last exchange
};

// Starts a listing at the first cursor; name may be null (no name) or "" (empty name).
void pager_start(pager *p, cmd_paraminfo *ctx, uint32_t info_type, uint32_t cursor_a,
                 uint32_t cursor_b, const char *name, uint16_t vdc, uint32_t node, uint32_t min_len);
// Frees the record held and asks for the next one; false at the end of the list (failed
// exchange, no record, or a reply shorter than min_len).
bool pager_next(pager *p);
// Sets the cursor of the next request; name (at most 64 bytes read) may be null to keep none.
void pager_set_cursor(pager *p, uint32_t cursor_a, uint32_t cursor_b, const char *name, size_t name_len);
// Frees the record held, if any.
void pager_end(pager *p);

// Asks for a whole list in one reply (REQ_GET). Returns the exchange's result; *count is the
// number of whole process records in *reply (reply length / 188).
int get_proc_list(cmd_paraminfo *ctx, uint32_t info_type, uint32_t cursor_a, uint32_t cursor_b,
                  uint16_t vdc, void **reply, uint32_t *count);

// ---- module directory ----

// Node address of a slot: slot << 8 | 1 for supervisor kinds 1 and 4, | 2 otherwise.
uint32_t module_node_address(uint32_t slot, uint8_t mod_type);

// The slot count (low 8 bits of pdb_get_max_slot); prints the failure with caller and number and
// returns 0 then.
uint32_t read_slot_count(const char *caller, int number);
// A directory of count entries, or null after printing the failure.
module_entry *alloc_directory(uint32_t count, const char *caller, int number);
// Fills the directory; returns 0 or the platform's code after printing it.
int load_directory(uint32_t q_handle, module_entry *dir, uint32_t count, const char *caller, int number);

} // namespace rv
