// The process log record the system manager hands over for each ended process, paging through
// such records, and the rows of the log listing.
#pragma once

#include "service/service.h"

#include <runview.h>

#include <cstddef>
#include <cstdint>

// proc_log_rec, PROC_LOG_REC_SIZE and PROC_LOG_PATH_OFFSET come from runview/records.h; the
// three words of a record arrive in network order and proc_log_rec_ntoh brings them to host order.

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
