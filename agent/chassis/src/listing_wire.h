// Process listings in bulk between a supervisor and a module: the supervisor asks for the
// records of a listing from a cursor on, the module pages its own agent locally and answers
// with as many records as fit one message. The supervisor then pages them to its shell itself,
// so a listing costs a few network exchanges instead of one per process.
#pragma once

#include "chassis_internal.h"

#include <runview/records.h>
#include <runview/wire.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rvc {

// ENV_LISTING's body: this head, then the GETNEXT request message of the listing whose cursor
// the module starts after (0, 0: from its first record). Big-endian.
struct listing_request_head {
    uint32_t max_records; // at most this many records in the answer (at least 1)
};
static_assert(sizeof(listing_request_head) == 4);
constexpr size_t LISTING_REQUEST_HEAD = sizeof(listing_request_head);

// ENV_LISTING_REPLY's body: this head, then count proc_info_rec's as the agent wrote them, each
// carrying its own cursor. Big-endian. A failure (status not 0) carries no record; a failure
// after some records ends the answer before it, and the next request from there meets it.
struct listing_reply_head {
    uint32_t status; // 0, or the failure code the agent answered the first page with
    uint32_t flags;  // LISTING_ENDED
    uint32_t count;
};
static_assert(sizeof(listing_reply_head) == 12);
static_assert(offsetof(listing_reply_head, flags) == 4);
static_assert(offsetof(listing_reply_head, count) == 8);
constexpr size_t LISTING_REPLY_HEAD = sizeof(listing_reply_head);
constexpr uint32_t LISTING_ENDED = 1; // no record follows the last one of this answer

// True when the request message is a GETNEXT of a process listing (processes, CPU, CPU sorted,
// memory): what goes between the agents in bulk.
inline bool is_listing_page(const uint8_t *request, size_t len) {
    rvw::req_header h;
    const uint8_t *body = nullptr;
    if (rvw::decode_request(request, len, &h, &body) != rvw::DECODE_OK) return false;
    if (h.opcode != OPCODE_PROC_INFO || h.req_kind != REQ_GETNEXT ||
        h.body_len != SYSMGR_INFO_REQ_SIZE)
        return false;
    uint32_t type = get_be32(body + offsetof(sysmgr_info_req, info_type));
    return type == INFO_PROCESSES || type == INFO_CPU || type == INFO_CPU_SORTED ||
           type == INFO_MEMORY;
}

// The records of one answer that fit a message of max_message bytes (its envelope beside it).
inline uint32_t listing_records_fitting(size_t max_message) {
    if (max_message <= LISTING_REPLY_HEAD + PROC_INFO_REC_SIZE) return 1;
    return static_cast<uint32_t>((max_message - LISTING_REPLY_HEAD) / PROC_INFO_REC_SIZE);
}

// The module side: answers an ENV_LISTING body by paging the agent (fn, user: the handler of
// the module's requests) from the request's cursor, into the ENV_LISTING_REPLY body out.
// max_message bounds the answer whatever the supervisor asked for.
void page_listing_locally(handler_fn fn, void *user, const uint8_t *body, size_t len,
                          size_t max_message, std::vector<uint8_t> &out);

} // namespace rvc
