// The module side of listings in bulk: one ENV_LISTING answered by paging the module's own
// agent in process, record after record, as the shell would have paged it over the network.
#include "listing_wire.h"

#include <runview/rv_errors.h>

#include <algorithm>
#include <cstring>

namespace rvc {
namespace {

void finish(std::vector<uint8_t> &out, uint32_t status, uint32_t flags, uint32_t count) {
    if (status != 0) {
        out.resize(LISTING_REPLY_HEAD);
        flags = 0;
        count = 0;
    }
    put_be32(out.data() + offsetof(listing_reply_head, status), status);
    put_be32(out.data() + offsetof(listing_reply_head, flags), flags);
    put_be32(out.data() + offsetof(listing_reply_head, count), count);
}

} // namespace

void page_listing_locally(handler_fn fn, void *user, const uint8_t *body, size_t len,
                          size_t max_message, std::vector<uint8_t> &out) {
    out.assign(LISTING_REPLY_HEAD, 0);
    if (len < LISTING_REQUEST_HEAD || !is_listing_page(body + LISTING_REQUEST_HEAD, len - LISTING_REQUEST_HEAD)) {
        finish(out, RVE_BAD_REQUEST, 0, 0);
        return;
    }
    uint32_t asked = get_be32(body);
    uint32_t max_records = std::min(asked, listing_records_fitting(max_message));
    if (max_records == 0) {
        finish(out, RVE_BAD_REQUEST, 0, 0);
        return;
    }
    // The request is sent again for every record, its cursor moved to the record before.
    std::vector<uint8_t> page(body + LISTING_REQUEST_HEAD, body + len);
    uint8_t *cursor = page.data() + rvw::REQ_HEADER_SIZE;
    out.reserve(LISTING_REPLY_HEAD + size_t{max_records} * PROC_INFO_REC_SIZE);
    std::vector<uint8_t> reply;
    uint32_t count = 0, flags = 0, status = 0;
    while (count < max_records) {
        reply.clear();
        fn(user, page.data(), page.size(), reply);
        rvw::rep_header h;
        const uint8_t *rec = nullptr;
        if (rvw::decode_reply(reply.data(), reply.size(), &h, &rec) != rvw::DECODE_OK) {
            status = RVE_BAD_MESSAGE;
            break;
        }
        if (h.status != 0) {
            status = h.status;
            break;
        }
        if (h.length == 0) {
            flags = LISTING_ENDED;
            break;
        }
        if (h.length < PROC_INFO_REC_SIZE) {
            status = RVE_BAD_MESSAGE;
            break;
        }
        out.insert(out.end(), rec, rec + PROC_INFO_REC_SIZE);
        ++count;
        std::memcpy(cursor + offsetof(sysmgr_info_req, cursor_a),
                    rec + offsetof(proc_info_rec, cursor_key), 4);
        std::memcpy(cursor + offsetof(sysmgr_info_req, cursor_b), rec + offsetof(proc_info_rec, pid), 4);
    }
    // What came before a failure is sent; the failure itself meets the next request.
    finish(out, count == 0 ? status : 0, flags, count);
}

} // namespace rvc
