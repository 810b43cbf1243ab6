// The process log record the system manager hands over for each ended process, paging through
// such records, and the rows of the log listing.
#pragma once

#include "service/service.h"

#include <runview.h>

#include <cstddef>
#include <cstdint>

// One log entry as it arrives: an 80-byte head, then the NUL-terminated path of its log file.
// The three words arrive in network order and are brought to host order by proc_log_rec_ntoh.
struct proc_log_rec {
    int32_t pid;
    int32_t log_time;     // seconds since 1970-01-01 00:00 UTC
    uint32_t word8;
    uint8_t normal_exit;  // non-zero: yes
    uint8_t stack;        // non-zero: yes
    uint8_t core;         // non-zero: yes
    uint8_t reserved15;
    char entry[64];       // "<hex>_<name>", NUL-terminated within the 64 bytes or filling them
};
static_assert(sizeof(proc_log_rec) == 80);
static_assert(offsetof(proc_log_rec, log_time) == 4);
static_assert(offsetof(proc_log_rec, word8) == 8);
static_assert(offsetof(proc_log_rec, normal_exit) == 12);
static_assert(offsetof(proc_log_rec, stack) == 13);
static_assert(offsetof(proc_log_rec, core) == 14);
static_assert(offsetof(proc_log_rec, entry) == 16);

// The head of the record; the path of the log file starts here.
constexpr uint32_t PROC_LOG_REC_SIZE = sizeof(proc_log_rec);
constexpr uint32_t PROC_LOG_PATH_OFFSET = 80;

namespace rv {

// Brings the three words at offsets 0, 4 and 8 to host order, in place.
void proc_log_rec_ntoh(proc_log_rec *rec);

// The path of the record's log file. Only for a record that proc_log_reply_has_path accepted.
const char *proc_log_path(const proc_log_rec *rec);

// True when a reply of len bytes holds the whole head and a path that ends within the reply.
bool proc_log_reply_has_path(const void *reply, uint32_t len);

// Asks for the next log record of a listing started with min_len PROC_LOG_REC_SIZE, brings it to
// host order and sets the next cursor from it (0, its pid, its entry text). Null at the end.
proc_log_rec *proc_log_page(pager *p);

// ---- listing ----

// The process name of an entry text that passes the filter (a hexadecimal prefix before the
// first '_'), zero-padded to 64 bytes; false when the entry is to be skipped.
bool proc_log_entry_name(const proc_log_rec *rec, char (&name)[64]);

// The two heading lines of both listings.
void print_proc_log_header(rxhandle rx);
// One row of the per-VDC listing, tagged by command id; nothing for a skipped entry.
void print_proc_log_row(rxhandle rx, uint16_t vdc, const proc_log_rec *rec, uint32_t cmd_id);
// One row of the all-VDC listing; nothing for a skipped entry.
void print_proc_log_row_vdc_all(rxhandle rx, uint16_t vdc, const proc_log_rec *rec);

} // namespace rv
