// The process information request (opcode 3621) and the cursor protocol over it.
#include "frame/frame.h"
#include "service/service.h"

#include <cstdlib>
#include <cstring>

// Sends process information requests and pages through a listing one record at a time. pager_start
// stores the fixed parts of the request and the first cursor; each pager_next then sends them as a
// REQ_GETNEXT through runview_cmi_get_info. The caller moves the cursor with pager_set_cursor
// between calls. get_proc_list uses the same request with REQ_GET for a whole list in one reply.
extern "C" int runview_cmi_get_info(cmd_paraminfo *ctx, uint32_t cursor_a, uint32_t cursor_b,
                                    const char *name, uint32_t info_type, uint32_t req_kind,
                                    uint32_t *reply_len, void **reply, uint16_t vdc, uint32_t node) {
    sysmgr_info_req req;
    std::memset(&req, 0, sizeof req);
    put_be32(&req.cursor_a, cursor_a);
    put_be32(&req.cursor_b, cursor_b);
    put_be32(&req.info_type, info_type);
    put_be32(&req.vdc_id, vdc);
    // The copy stops one byte short of the zeroed field, so even a cut name keeps its terminator.
    if (name != nullptr) std::strncpy(req.cursor_name, name, sizeof req.cursor_name - 1);

    uint32_t q_handle = RV_NO_QUEUE;
    rv::get_mts_q_handle(ctx, &q_handle);
    uint32_t len = sizeof req;
    int rc = rv::exchange(OPCODE_PROC_INFO, req_kind, &req, reply, &len, ctx, q_handle, node,
                          CALLER_INFO_REQUEST);
    *reply_len = len;
    rv::release_mts_q_handle(ctx, &q_handle);
    return rc;
}

namespace rv {

void pager_start(pager *p, cmd_paraminfo *ctx, uint32_t info_type, uint32_t cursor_a,
                 uint32_t cursor_b, const char *name, uint16_t vdc, uint32_t node, uint32_t min_len) {
    std::memset(p, 0, sizeof *p);
    p->ctx = ctx;
    p->info_type = info_type;
    p->vdc = vdc;
    p->node = node;
    p->min_len = min_len;
    p->has_name = name != nullptr;
    pager_set_cursor(p, cursor_a, cursor_b, name, name != nullptr ? std::strlen(name) : 0);
}

bool pager_next(pager *p) {
    // The previous record is freed first, so the caller must have taken the next cursor out of it
    // by now. Without a new cursor the same request goes out again.
    pager_end(p);
    p->last_result = runview_cmi_get_info(p->ctx, p->cursor_a, p->cursor_b,
                                          p->has_name ? p->name : nullptr, p->info_type,
                                          REQ_GETNEXT, &p->record_len, &p->record, p->vdc, p->node);
    if (p->last_result != 0 || p->record == nullptr) {
        pager_end(p);
        return false;
    }
    // A reply too short for its record would be read past its end: it ends the list as a
    // failed exchange does.
    if (p->record_len < p->min_len) {
        pager_end(p);
        return false;
    }
    return true;
}

void pager_set_cursor(pager *p, uint32_t cursor_a, uint32_t cursor_b, const char *name, size_t name_len) {
    p->cursor_a = cursor_a;
    p->cursor_b = cursor_b;
    if (name == nullptr) return;
    // At most 64 bytes are copied, so the terminator fits the 65-byte field: a name of 70 bytes
    // puts it at name[64]. has_name stays as pager_start set it.
    size_t n = strnlen(name, name_len < 64 ? name_len : 64);
    std::memcpy(p->name, name, n);
    p->name[n] = '\0';
}

void pager_end(pager *p) {
    std::free(p->record);
    p->record = nullptr;
}

int get_proc_list(cmd_paraminfo *ctx, uint32_t info_type, uint32_t cursor_a, uint32_t cursor_b,
                  uint16_t vdc, void **reply, uint32_t *count) {
    uint32_t len = 0;
    *reply = nullptr;
    // The count rounds down: 400 bytes hold 2 records of 188, and the last 24 bytes are not
    // counted.
    int rc = runview_cmi_get_info(ctx, cursor_a, cursor_b, nullptr, info_type, REQ_GET, &len, reply,
                                  vdc, NODE_LOCAL);
    *count = (rc == 0 && *reply != nullptr) ? len / PROC_INFO_REC_SIZE : 0;
    return rc;
}

} // namespace rv
