// The supervisor side of listings in bulk: the kept records of each remote listing, and the
// fetch of the next ones from the module when they run out.
#include "listing_cache.h"
#include "listing_wire.h"
#include "router_state.h"

#include <runview/rv_errors.h>

#include <cstring>

namespace rvc {
namespace {

using clock = std::chrono::steady_clock;

uint64_t key_of(uint8_t slot, uint32_t key) { return uint64_t{slot} << 32 | key; }

struct page_req {
    uint32_t cursor_a, cursor_b, info_type, vdc;
};

page_req read_page(const uint8_t *request) {
    const uint8_t *body = request + rvw::REQ_HEADER_SIZE;
    return {get_be32(body + offsetof(sysmgr_info_req, cursor_a)),
            get_be32(body + offsetof(sysmgr_info_req, cursor_b)),
            get_be32(body + offsetof(sysmgr_info_req, info_type)),
            get_be32(body + offsetof(sysmgr_info_req, vdc_id))};
}

size_t bytes_of(const listing_part &p) { return p.rows.size() * sizeof(proc_info_rec); }

void drop(listing_cache &c, decltype(c.parts)::iterator it) {
    c.bytes -= bytes_of(*it->second);
    c.parts.erase(it);
}

enum kept_result { KEPT_ROW, KEPT_END, KEPT_NONE };

// The record after pid cursor_b among the kept records of listing cursor_a. KEPT_NONE when
// they cannot tell: not kept, not one of them, or the last of them with more to come.
kept_result from_kept(listing_cache &c, uint8_t slot, const page_req &q, proc_info_rec &out) {
    std::lock_guard<std::mutex> lock(c.m);
    auto it = c.parts.find(key_of(slot, q.cursor_a));
    if (it == c.parts.end() || it->second->info_type != q.info_type || it->second->vdc != q.vdc)
        return KEPT_NONE;
    listing_part &p = *it->second;
    uint8_t wire_pid[4];
    put_be32(wire_pid, q.cursor_b);
    auto is_after = [&](size_t at) {
        return std::memcmp(&p.rows[at - 1].pid, wire_pid, sizeof wire_pid) == 0;
    };
    size_t at = p.next;
    // The listing normally goes on where it was; any other cursor is looked up.
    if (at == 0 || at > p.rows.size() || !is_after(at)) {
        at = 0;
        for (size_t i = 1; i <= p.rows.size() && at == 0; ++i)
            if (is_after(i)) at = i;
        if (at == 0) return KEPT_NONE;
    }
    if (at >= p.rows.size()) {
        bool ended = p.ended;
        drop(c, it);
        return ended ? KEPT_END : KEPT_NONE;
    }
    out = p.rows[at];
    p.next = at + 1;
    p.used = clock::now();
    return KEPT_ROW;
}

void keep(listing_cache &c, const std::shared_ptr<listing_part> &p) {
    std::lock_guard<std::mutex> lock(c.m);
    auto now = clock::now();
    p->used = now;
    for (auto it = c.parts.begin(); it != c.parts.end();) {
        auto here = it++;
        if (now - here->second->used > KEPT_LISTING_IDLE) drop(c, here);
    }
    auto same = c.parts.find(key_of(p->slot, p->key));
    if (same != c.parts.end()) drop(c, same);
    // Beyond the caps the least recently used listing goes: it goes on from the module.
    while (!c.parts.empty() && (c.parts.size() >= MAX_KEPT_LISTINGS ||
                                c.bytes + bytes_of(*p) > MAX_KEPT_LISTING_BYTES)) {
        auto oldest = c.parts.begin();
        for (auto it = c.parts.begin(); it != c.parts.end(); ++it)
            if (it->second->used < oldest->second->used) oldest = it;
        drop(c, oldest);
    }
    c.parts.emplace(key_of(p->slot, p->key), p);
    c.bytes += bytes_of(*p);
}

void answer_row(std::vector<uint8_t> &reply, const proc_info_rec &row) {
    rvw::encode_reply(reply, 0, &row, PROC_INFO_REC_SIZE);
}

// Takes the module's answer: replies with its first record and keeps the others.
int take_answer(router &r, module_link &l, const page_req &q, const std::vector<uint8_t> &answer,
                std::vector<uint8_t> &reply) {
    if (answer.size() < LISTING_REPLY_HEAD) return RVE_BAD_MESSAGE;
    uint32_t status = get_be32(answer.data() + offsetof(listing_reply_head, status));
    uint32_t flags = get_be32(answer.data() + offsetof(listing_reply_head, flags));
    uint32_t count = get_be32(answer.data() + offsetof(listing_reply_head, count));
    if (answer.size() != LISTING_REPLY_HEAD + size_t{count} * PROC_INFO_REC_SIZE ||
        (status != 0 && count != 0))
        return RVE_BAD_MESSAGE;
    if (status != 0 || count == 0) {
        rvw::encode_reply(reply, status, nullptr, 0);
        return 0;
    }
    auto p = std::make_shared<listing_part>();
    p->slot = l.slot.slot;
    p->info_type = q.info_type;
    p->vdc = q.vdc;
    p->rows.resize(count);
    std::memcpy(p->rows.data(), answer.data() + LISTING_REPLY_HEAD, size_t{count} * PROC_INFO_REC_SIZE);
    p->key = get_be32(&p->rows[0].cursor_key);
    // The records of one of the module's listings are kept together; should the module have
    // gone on in another one (its snapshot lost), the listing asks for that one from there.
    size_t same = 1;
    while (same < p->rows.size() && p->rows[same].cursor_key == p->rows[0].cursor_key) ++same;
    p->ended = (flags & LISTING_ENDED) != 0 && same == p->rows.size();
    p->rows.resize(same);
    p->next = 1;
    answer_row(reply, p->rows[0]);
    // One record with more to come tells nothing the module does not.
    if (p->rows.size() > 1 || p->ended) keep(r.listings, p);
    return 0;
}

} // namespace

bool listing_from_kept(router &r, module_link &l, const uint8_t *request, std::vector<uint8_t> &reply) {
    page_req q = read_page(request);
    if (q.cursor_a == 0 && q.cursor_b == 0) return false;
    proc_info_rec row;
    switch (from_kept(r.listings, l.slot.slot, q, row)) {
    case KEPT_ROW: answer_row(reply, row); return true;
    case KEPT_END: rvw::encode_reply(reply, 0, nullptr, 0); return true;
    case KEPT_NONE: break;
    }
    return false;
}

int listing_take_answer(router &r, module_link &l, const uint8_t *request,
                        const std::vector<uint8_t> &answer, std::vector<uint8_t> &reply) {
    return take_answer(r, l, read_page(request), answer, reply);
}

int listing_route(router &r, module_link &l, const uint8_t *request, size_t len,
                  std::vector<uint8_t> &reply) {
    if (listing_from_kept(r, l, request, reply)) return 0;
    // A module that answered a listing request as an unknown message pages the rest of that
    // listing record by record; every new listing asks in bulk again, so that one malformed
    // answer costs one listing, not every listing of the slot until the supervisor restarts.
    page_req q = read_page(request);
    bool first_page = q.cursor_a == 0 && q.cursor_b == 0;
    if (l.no_bulk.load() && !first_page) return link_exchange(r, l, ENV_REQUEST, request, len, reply);
    std::vector<uint8_t> body(LISTING_REQUEST_HEAD + len);
    put_be32(body.data(), listing_records_fitting(r.cfg.max_message));
    std::memcpy(body.data() + LISTING_REQUEST_HEAD, request, len);
    std::vector<uint8_t> answer;
    int rc = link_exchange(r, l, ENV_LISTING, body.data(), body.size(), answer);
    if (rc == RVE_BAD_MESSAGE) {
        // An agent that does not page in bulk refuses the message as unknown: this listing goes
        // on record by record.
        if (!l.no_bulk.exchange(true))
            log_line("slot %u: the module does not send listings in bulk; paging it record by "
                     "record", l.slot.slot);
        return link_exchange(r, l, ENV_REQUEST, request, len, reply);
    }
    if (rc != 0) return rc;
    if (l.no_bulk.exchange(false))
        log_line("slot %u: the module sends listings in bulk again", l.slot.slot);
    return listing_take_answer(r, l, request, answer, reply);
}

} // namespace rvc
