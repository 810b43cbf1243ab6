// Byte order of the process and statistics records.
#include "service/service.h"

#include <cstring>

namespace rv {
namespace {

// Converts big-endian records to host order in two ways. Process records are rewritten whole by
// fix_proc_info_rec, which must run exactly once, because a second run on a little-endian host
// would swap the words back. Statistics records stay big-endian, and their accessors convert on
// each read or write.
void ntoh_in_place(uint32_t &word) { word = get_be32(&word); }

} // namespace

void fix_proc_info_rec(proc_info_rec *rec) {
    ntoh_in_place(rec->word0);
    ntoh_in_place(rec->cursor_key);
    ntoh_in_place(rec->pid);
    ntoh_in_place(rec->word12);
    ntoh_in_place(rec->pc);
    ntoh_in_place(rec->stack_ptr);
    ntoh_in_place(rec->stack_base);
    ntoh_in_place(rec->invoked);
    ntoh_in_place(rec->start_cnt);
    ntoh_in_place(rec->type);
    // The sender puts a 32-bit limit in the first half; the field becomes that value, 64 bits wide.
    uint64_t limit = get_be32(rec->mem_limit);
    // All eight bytes are overwritten: a first half of 00 00 04 00 becomes 1024, whatever the
    // second half held.
    std::memcpy(rec->mem_limit, &limit, sizeof limit);
    ntoh_in_place(rec->word124);
    ntoh_in_place(rec->mem_alloc);
    ntoh_in_place(rec->mem_used);
    ntoh_in_place(rec->usecs);
    ntoh_in_place(rec->word148);
    ntoh_in_place(rec->runtime_ms);
}

uint64_t proc_mem_limit(const proc_info_rec *rec) {
    uint64_t limit;
    std::memcpy(&limit, rec->mem_limit, sizeof limit);
    return limit;
}

uint32_t stat_u32(const sys_stat_rec *rec, uint32_t offset) { return get_be32(rec->bytes + offset); }

int32_t stat_i32(const sys_stat_rec *rec, uint32_t offset) {
    return static_cast<int32_t>(stat_u32(rec, offset));
}

uint64_t stat_counter(const sys_stat_rec *rec, int counter) {
    // The counters lie 8 bytes apart, so counter 2 starts 16 bytes after STAT_CPU_USER.
    return get_be64(rec->bytes + STAT_CPU_USER + 8 * counter);
}

void stat_set_counter(sys_stat_rec *rec, int counter, uint64_t value) {
    put_be64(rec->bytes + STAT_CPU_USER + 8 * counter, value);
}

} // namespace rv
