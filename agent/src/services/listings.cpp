// The process listings of opcode 3621 (info types 0, 2, 3, 4): the first request of a listing
// takes a snapshot, each further one pages it, a row at a time (REQ_GETNEXT) or as many as fit
// a reply (REQ_GETBATCH). A listing whose snapshot is gone goes on after its last pid in a new
// one, by pid; the one by share cannot, and says so (RVE_EXPIRED) rather than end early. A
// module's listing is paged by the module's agent; the exchanges are routed to it as they come.
#include "services.h"
#include "proc/proc.h"

#include <runview/platform.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <memory>
#include <unistd.h>

namespace rva {
namespace {

bool privileged(const caller_info &from) {
    return from.snaps == nullptr || from.who.uid == 0 || from.who.uid == geteuid();
}

// The reply: one record or none (REQ_GETNEXT), or a batch (REQ_GETBATCH).
void put_rows(std::vector<uint8_t> &out, bool batch, const std::vector<proc_info_rec> &rows, bool end) {
    if (!batch) {
        out.resize(rows.empty() ? 0 : PROC_INFO_REC_SIZE);
        if (!rows.empty()) std::memcpy(out.data(), rows.data(), PROC_INFO_REC_SIZE);
        return;
    }
    out.resize(rvw::BATCH_HEAD_SIZE + rows.size() * PROC_INFO_REC_SIZE);
    put_be32(out.data() + offsetof(rvw::batch_head, count), static_cast<uint32_t>(rows.size()));
    put_be32(out.data() + offsetof(rvw::batch_head, flags), end ? rvw::BATCH_END : 0);
    if (!rows.empty()) std::memcpy(out.data() + rvw::BATCH_HEAD_SIZE, rows.data(), rows.size() * PROC_INFO_REC_SIZE);
}

// The rows of a new listing after pid after (0: all of them), or a failure code.
using rows_source = std::function<uint32_t(uint32_t after, rows_ptr &rows)>;

uint32_t answer(agent &a, bool batch, const info_req &q, uint32_t node, const caller_info &from,
                const rows_source &source, std::vector<uint8_t> &out) {
    snapshot_table &t = from.snaps != nullptr ? *from.snaps : a.snaps;
    size_t max_rows = batch ? rvw::BATCH_MAX_ROWS : 1;
    std::vector<proc_info_rec> rows;
    bool end = false;
    if (q.cursor_a != 0) {
        page_result r = snapshot_page(a.proc.snapstore, t, q.cursor_a, q.info_type, q.vdc, node, q.cursor_b,
                                      max_rows, batch, rows, end);
        if (r != PAGE_UNKNOWN) {
            put_rows(out, batch, rows, end);
            return 0;
        }
        // The listing's snapshot is gone (idle too long, over a budget, or its connection closed).
        if (q.info_type == INFO_CPU_SORTED) {
            peer_log(a, from, "listing %u expired; by share it cannot go on", q.cursor_a);
            return RVE_EXPIRED;
        }
        peer_log(a, from, "listing %u expired; continuing after pid %u", q.cursor_a, q.cursor_b);
    } else if (q.cursor_b != 0 && q.info_type == INFO_CPU_SORTED) {
        return RVE_EXPIRED; // by share, "after a pid" means nothing
    }
    rows_ptr all;
    uint32_t rc = source(q.cursor_b, all);
    if (rc != 0) return rc;
    if (all == nullptr || all->rows.empty()) {
        put_rows(out, batch, rows, true);
        return 0;
    }
    // A batch that holds the whole listing needs no snapshot kept, only its name.
    if (batch && all->rows.size() <= max_rows) {
        uint32_t key = htonl(snapshot_new_id(a.proc.snapstore));
        for (const proc_info_rec &r : all->rows) {
            rows.push_back(r);
            rows.back().cursor_key = key;
        }
        put_rows(out, batch, rows, true);
        return 0;
    }
    uint32_t id = snapshot_keep(a.proc.snapstore, t, from.who.uid, privileged(from), q.info_type, q.vdc, node, all);
    // The request that took it gets its first rows.
    snapshot_page(a.proc.snapstore, t, id, q.info_type, q.vdc, node, 0, max_rows, batch, rows, end);
    put_rows(out, batch, rows, end);
    return 0;
}

} // namespace

uint32_t handle_listing(agent &a, uint32_t req_kind, const info_req &q, const caller_info &from,
                        std::vector<uint8_t> &out) {
    bool batch = req_kind == rvw::REQ_GETBATCH;
    return answer(a, batch, q, 0, from, [&](uint32_t after, rows_ptr &rows) {
        rows = listing_rows(a.proc, q.info_type, q.vdc);
        if (after != 0) rows = rows_after(rows, after);
        return 0u;
    }, out);
}

} // namespace rva
