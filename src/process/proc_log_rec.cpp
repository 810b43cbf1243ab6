// The process log record: byte order, the path check, and paging through log records.
#include "process/proc_log_rec.h"

#include <cstring>

namespace rv {
namespace {

int32_t ntoh_signed(int32_t word) { return static_cast<int32_t>(get_be32(&word)); }

} // namespace

void proc_log_rec_ntoh(proc_log_rec *rec) {
    rec->pid = ntoh_signed(rec->pid);
    rec->log_time = ntoh_signed(rec->log_time);
    rec->word8 = get_be32(&rec->word8);
}

const char *proc_log_path(const proc_log_rec *rec) {
    return reinterpret_cast<const char *>(rec) + PROC_LOG_PATH_OFFSET;
}

bool proc_log_reply_has_path(const void *reply, uint32_t len) {
    if (reply == nullptr || len <= PROC_LOG_PATH_OFFSET) return false;
    const char *path = static_cast<const char *>(reply) + PROC_LOG_PATH_OFFSET;
    return std::memchr(path, '\0', len - PROC_LOG_PATH_OFFSET) != nullptr;
}

proc_log_rec *proc_log_page(pager *p) {
    if (!pager_next(p)) return nullptr;
    auto *rec = static_cast<proc_log_rec *>(p->record);
    proc_log_rec_ntoh(rec);
    // The next request follows this entry whether or not it is shown.
    pager_set_cursor(p, 0, static_cast<uint32_t>(rec->pid), rec->entry, sizeof rec->entry);
    return rec;
}

} // namespace rv
