/* The records that cross the wire between the command library and the services that answer it:
 * the process information request, the process and process-log records, the statistics record,
 * the module directory and the node addresses, with the byte-order helpers that read and write
 * them. The library reads these records and the agent writes them; both take every size, offset
 * and code from here alone. Integers travel in network byte order unless a record says
 * otherwise. This header compiles alone as C and as C++. */
#ifndef RUNVIEW_RECORDS_H
#define RUNVIEW_RECORDS_H

#include <runview/platform.h>

#include <stddef.h>
#include <stdint.h>

/* ---- byte order ---- */

/* Big-endian words at any address (no alignment needed); a 64-bit value is its high word first. */
static inline uint32_t get_be32(const void *p) {
    const uint8_t *b = (const uint8_t *)p;
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | (uint32_t)b[3];
}

static inline void put_be32(void *p, uint32_t value) {
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)(value >> 24);
    b[1] = (uint8_t)(value >> 16);
    b[2] = (uint8_t)(value >> 8);
    b[3] = (uint8_t)value;
}

static inline uint64_t get_be64(const void *p) {
    return ((uint64_t)get_be32(p) << 32) | get_be32((const uint8_t *)p + 4);
}

static inline void put_be64(void *p, uint64_t value) {
    put_be32(p, (uint32_t)(value >> 32));
    put_be32((uint8_t *)p + 4, (uint32_t)value);
}

/* ---- the services ---- */

/* Named constants are enumerators, not macros, so that a name of the same spelling elsewhere
 * (a member, a local constant) stays what it is. */
enum service_opcode {
    OPCODE_SYS_STATS = 3612, /* statistics: no request body, one sys_stat_rec back */
    OPCODE_PROC_INFO = 3621  /* the system manager: a sysmgr_info_req, records back */
};

/* ---- the process information request (opcode 3621) ---- */

typedef struct sysmgr_info_req {
    uint32_t cursor_a;
    uint32_t cursor_b;
    uint32_t info_type;
    uint32_t vdc_id;      /* a 16-bit VDC id widened to 32 bits */
    char cursor_name[64]; /* at most 63 characters and a NUL; zero after it */
} sysmgr_info_req;

enum { SYSMGR_INFO_REQ_SIZE = 80 };
RV_STATIC_ASSERT(sizeof(sysmgr_info_req) == SYSMGR_INFO_REQ_SIZE, "sysmgr_info_req is 80 bytes");
RV_STATIC_ASSERT(offsetof(sysmgr_info_req, cursor_b) == 4, "cursor_b at 4");
RV_STATIC_ASSERT(offsetof(sysmgr_info_req, info_type) == 8, "info_type at 8");
RV_STATIC_ASSERT(offsetof(sysmgr_info_req, vdc_id) == 12, "vdc_id at 12");
RV_STATIC_ASSERT(offsetof(sysmgr_info_req, cursor_name) == 16, "cursor_name at 16");

/* What a request asks for (its info_type) and how it is asked. */
enum sysmgr_info_type {
    INFO_PROCESSES = 0,   /* running processes, by pid: REQ_GETNEXT, proc_info_rec */
    INFO_NOT_RUNNING = 1, /* managed services not running: REQ_GET, proc_info_rec array in host order */
    INFO_CPU = 2,         /* running processes for the CPU table, by pid */
    INFO_CPU_SORTED = 3,  /* the same, by 1-second share, highest first */
    INFO_MEMORY = 4,      /* running processes for the memory table, by pid */
    INFO_LOG = 5,         /* exit-log entries of a VDC: REQ_GETNEXT, proc_log_rec */
    INFO_LOG_DETAILS = 6, /* the same for their log files; REQ_CLEAR clears the VDC's entries */
    INFO_LOG_PID = 7      /* the entries of the pid in cursor_b; REQ_CLEAR clears them */
};

/* ---- the process record ---- */

/* One process, 188 bytes. mem_limit sits at an offset that is not 8-aligned, so it is kept as
 * bytes. Fields named wordN carry nothing the library reads; the comments say what the agent
 * puts there. */
typedef struct proc_info_rec {
    uint32_t word0;      /* the agent: the row's place in its listing, from 1 */
    uint32_t cursor_key; /* the next request's cursor_a (the agent: its listing's snapshot) */
    uint32_t pid;        /* the next request's cursor_b */
    uint32_t word12;     /* the agent: the parent's pid */
    uint32_t word16;
    char state;
    char tty[7]; /* not terminated when full */
    uint32_t pc;
    uint32_t stack_ptr;
    uint32_t stack_base;
    char name[64]; /* not terminated when full */
    uint32_t invoked;
    uint32_t start_cnt;
    uint32_t type; /* a proc_type */
    uint8_t mem_limit[8]; /* a 32-bit limit in the first four bytes, the rest zero */
    uint32_t word124;
    uint32_t mem_alloc;
    uint32_t mem_used;
    char decimal_text[8]; /* the agent: the 1-second share again, "%.2f" */
    uint32_t usecs;
    uint32_t word148; /* the agent: the CPU the process last ran on */
    uint32_t runtime_ms;
    char cpu_1sec[32]; /* the 1-second share as decimal text */
} proc_info_rec;

enum { PROC_INFO_REC_SIZE = 188 };
RV_STATIC_ASSERT(sizeof(proc_info_rec) == PROC_INFO_REC_SIZE, "proc_info_rec is 188 bytes");
RV_STATIC_ASSERT(offsetof(proc_info_rec, cursor_key) == 4, "cursor_key at 4");
RV_STATIC_ASSERT(offsetof(proc_info_rec, pid) == 8, "pid at 8");
RV_STATIC_ASSERT(offsetof(proc_info_rec, word12) == 12, "word12 at 12");
RV_STATIC_ASSERT(offsetof(proc_info_rec, word16) == 16, "word16 at 16");
RV_STATIC_ASSERT(offsetof(proc_info_rec, state) == 20, "state at 20");
RV_STATIC_ASSERT(offsetof(proc_info_rec, tty) == 21, "tty at 21");
RV_STATIC_ASSERT(offsetof(proc_info_rec, pc) == 28, "pc at 28");
RV_STATIC_ASSERT(offsetof(proc_info_rec, stack_ptr) == 32, "stack_ptr at 32");
RV_STATIC_ASSERT(offsetof(proc_info_rec, stack_base) == 36, "stack_base at 36");
RV_STATIC_ASSERT(offsetof(proc_info_rec, name) == 40, "name at 40");
RV_STATIC_ASSERT(offsetof(proc_info_rec, invoked) == 104, "invoked at 104");
RV_STATIC_ASSERT(offsetof(proc_info_rec, start_cnt) == 108, "start_cnt at 108");
RV_STATIC_ASSERT(offsetof(proc_info_rec, type) == 112, "type at 112");
RV_STATIC_ASSERT(offsetof(proc_info_rec, mem_limit) == 116, "mem_limit at 116");
RV_STATIC_ASSERT(offsetof(proc_info_rec, word124) == 124, "word124 at 124");
RV_STATIC_ASSERT(offsetof(proc_info_rec, mem_alloc) == 128, "mem_alloc at 128");
RV_STATIC_ASSERT(offsetof(proc_info_rec, mem_used) == 132, "mem_used at 132");
RV_STATIC_ASSERT(offsetof(proc_info_rec, decimal_text) == 136, "decimal_text at 136");
RV_STATIC_ASSERT(offsetof(proc_info_rec, usecs) == 144, "usecs at 144");
RV_STATIC_ASSERT(offsetof(proc_info_rec, word148) == 148, "word148 at 148");
RV_STATIC_ASSERT(offsetof(proc_info_rec, runtime_ms) == 152, "runtime_ms at 152");
RV_STATIC_ASSERT(offsetof(proc_info_rec, cpu_1sec) == 156, "cpu_1sec at 156");

/* Process type codes of proc_info_rec.type. */
enum proc_type {
    PROC_TYPE_UNKNOWN = 0, /* U */
    PROC_TYPE_O = 1,       /* O: a process no service manager started */
    PROC_TYPE_VU = 2,      /* VU: vdc-unaware */
    PROC_TYPE_VL = 3,      /* VL: vdc-local */
    PROC_TYPE_VG = 4       /* VG: vdc-global */
};

/* ---- the process log record ---- */

/* One exit-log entry: this 80-byte head, then the NUL-terminated path of its log file. The three
 * words are in network order. */
typedef struct proc_log_rec {
    int32_t pid;
    int32_t log_time;    /* seconds since 1970-01-01 00:00 UTC */
    uint32_t word8;      /* the agent: the raw wait status */
    uint8_t normal_exit; /* non-zero: yes */
    uint8_t stack;       /* non-zero: yes */
    uint8_t core;        /* non-zero: yes */
    uint8_t reserved15;
    char entry[64]; /* "<hex>_<name>", NUL-terminated within the 64 bytes or filling them */
} proc_log_rec;

enum { PROC_LOG_REC_SIZE = 80, PROC_LOG_PATH_OFFSET = 80 };
RV_STATIC_ASSERT(sizeof(proc_log_rec) == PROC_LOG_REC_SIZE, "proc_log_rec head is 80 bytes");
RV_STATIC_ASSERT(offsetof(proc_log_rec, log_time) == 4, "log_time at 4");
RV_STATIC_ASSERT(offsetof(proc_log_rec, word8) == 8, "word8 at 8");
RV_STATIC_ASSERT(offsetof(proc_log_rec, normal_exit) == 12, "normal_exit at 12");
RV_STATIC_ASSERT(offsetof(proc_log_rec, stack) == 13, "stack at 13");
RV_STATIC_ASSERT(offsetof(proc_log_rec, core) == 14, "core at 14");
RV_STATIC_ASSERT(offsetof(proc_log_rec, entry) == 16, "entry at 16");

/* ---- the statistics record (opcode 3612) ---- */

/* 144 bytes, every field big-endian; read and written through the offsets below. */
typedef struct sys_stat_rec {
    uint8_t bytes[144];
} sys_stat_rec;

enum { SYS_STAT_REC_SIZE = 144 };
RV_STATIC_ASSERT(sizeof(sys_stat_rec) == SYS_STAT_REC_SIZE, "sys_stat_rec is 144 bytes");

/* Byte offsets of the statistics record's fields. A load average is its whole part and its
 * hundredths; the seven CPU counters are 64-bit, high word first. */
enum sys_stat_offset {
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
    STAT_CPU_UTIL_5MIN = 140
};

/* The seven CPU counters, in the order of a cpu line of /proc/stat; counter i of the record is
 * at STAT_CPU_USER + 8 * i. */
enum { CPU_COUNTERS = 7 };
enum cpu_counter { CPU_USER, CPU_NICE, CPU_SYSTEM, CPU_IDLE, CPU_IOWAIT, CPU_IRQ, CPU_SOFTIRQ };
RV_STATIC_ASSERT(STAT_CPU_SOFTIRQ == STAT_CPU_USER + 8 * CPU_SOFTIRQ, "counters in cpu line order");

/* ---- the module directory and node addresses ---- */

/* One slot of the module directory, 16 bytes; the directory holds slot s at index s - 1. */
typedef struct module_entry {
    uint8_t mod_type; /* 1 and 4 are the supervisor kinds; anything else is a line card */
    uint8_t reserved1[3];
    uint8_t mod_present; /* non-zero: a module sits in the slot */
    uint8_t mod_status;  /* MODULE_ONLINE, MODULE_DOWN, MODULE_ABSENT */
    uint8_t reserved6[10];
} module_entry;

enum { MODULE_ENTRY_SIZE = 16 };
RV_STATIC_ASSERT(sizeof(module_entry) == MODULE_ENTRY_SIZE, "module_entry is 16 bytes");
RV_STATIC_ASSERT(offsetof(module_entry, mod_present) == 4, "mod_present at 4");
RV_STATIC_ASSERT(offsetof(module_entry, mod_status) == 5, "mod_status at 5");

enum module_status {
    MODULE_ONLINE = 1, /* mod_status of a module that answers */
    MODULE_DOWN = 3,   /* mod_status of a configured module that does not answer now */
    MODULE_ABSENT = 5  /* mod_status of a slot that holds no module */
};

/* The low byte of a node address: the kind of card in the slot. */
enum node_kind { NODE_KIND_SUPERVISOR = 1, NODE_KIND_LINE_CARD = 2 };

/* Non-zero for the supervisor kinds of mod_type, 1 and 4; every other value is a line card. */
static inline int module_is_supervisor(uint8_t mod_type) { return mod_type == 1 || mod_type == 4; }

/* The node address of a slot: the slot in bits 15-8, NODE_KIND_SUPERVISOR for a supervisor or
 * NODE_KIND_LINE_CARD for a line card in bits 7-0, kept to 16 bits. */
static inline uint32_t module_node_address(uint32_t slot, uint8_t mod_type) {
    uint32_t kind = module_is_supervisor(mod_type) ? (uint32_t)NODE_KIND_SUPERVISOR
                                                   : (uint32_t)NODE_KIND_LINE_CARD;
    return ((slot << 8) | kind) & 0xFFFFu;
}

/* The slot a node value names; 0 for a value beyond 16 bits, which no slot has (NODE_LOCAL). */
static inline uint32_t node_address_slot(uint32_t node) { return node > 0xFFFFu ? 0 : node >> 8; }

/* The kind byte of a node address. */
static inline uint32_t node_address_kind(uint32_t node) { return node & 0xFFu; }

#endif /* RUNVIEW_RECORDS_H */
