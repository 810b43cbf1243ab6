// Service requests and the records that come back: queue handles, the process information
// request and its cursor, process and statistics records, the module directory.
#pragma once

#include <runview.h>
#include <runview/records.h>

#include <cstddef>
#include <cstdint>

// The records themselves (sysmgr_info_req, proc_info_rec, proc_log_rec, sys_stat_rec,
// module_entry), their sizes, offsets and codes, are the platform's: runview/records.h.

// The last argument of each caller's exchange (what it means is the service's business).
enum exchange_caller : uint32_t {
    CALLER_INFO_REQUEST = 10,     // runview_cmi_get_info, local and remote
    CALLER_CPU_UTIL_LOCAL = 5,    // the CPU utilisation summary of the supervisor
    CALLER_CPU_UTIL_REMOTE = 10,  // the same of a module
    CALLER_SYSTEM_STATS = 120,    // the system resources report
    CALLER_MODULE_REPORT = 5,     // the module resources report
};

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

// The node address of a slot (runview/records.h): slot << 8 | 1 for the supervisor kinds 1
// and 4, | 2 otherwise.
using ::module_node_address;

// The slot count (low 8 bits of pdb_get_max_slot); prints the failure with caller and number and
// returns 0 then.
uint32_t read_slot_count(const char *caller, int number);
// A directory of count entries, or null after printing the failure.
module_entry *alloc_directory(uint32_t count, const char *caller, int number);
// Fills the directory; returns 0 or the platform's code after printing it.
int load_directory(uint32_t q_handle, module_entry *dir, uint32_t count, const char *caller, int number);

} // namespace rv
