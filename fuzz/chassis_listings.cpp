// Fuzz target: a supervisor's reading of its modules' answers to listing requests, and the
// paging of the records it keeps. The input is a run of steps: a GETNEXT of a process listing
// to one of a few modules (its info type, cursor and vdc from the input), answered from the
// kept records when they can tell, else by an answer from the input — mostly shaped like one
// (any status, flags, count and records, cursors from a few keys), sometimes any bytes. Every
// reply must be one well-formed reply message with at most one record, and the kept records
// stay within their caps.
#include "byte_stream.h"
#include "listing_cache.h"
#include "listing_wire.h"
#include "router_state.h"

#include <runview/records.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <cstring>
#include <memory>

namespace {

constexpr int MODULES = 3;
constexpr int MAX_STEPS = 256;
constexpr uint32_t KEYS[] = {0, 1, 7, 0xFFFFFFFFu};

rvc::router &the_router() {
    static rvc::router *r = [] {
        auto *made = new rvc::router;
        for (int i = 0; i < MODULES; ++i) {
            auto l = std::make_unique<rvc::module_link>();
            l->slot.slot = static_cast<uint8_t>(i + 2);
            made->links.push_back(std::move(l));
        }
        return made;
    }();
    return *r;
}

uint32_t some_key(fz::byte_stream &s) {
    uint8_t pick = s.u8();
    return pick < 4 * 48 ? KEYS[pick % 4] : s.u32();
}

std::vector<uint8_t> getnext(fz::byte_stream &s) {
    static constexpr uint32_t TYPES[] = {INFO_PROCESSES, INFO_CPU, INFO_CPU_SORTED, INFO_MEMORY};
    uint8_t body[SYSMGR_INFO_REQ_SIZE] = {};
    put_be32(body + offsetof(sysmgr_info_req, cursor_a), some_key(s));
    put_be32(body + offsetof(sysmgr_info_req, cursor_b), s.u8() < 200 ? s.u8() : s.u32());
    put_be32(body + offsetof(sysmgr_info_req, info_type), TYPES[s.u8() % 4]);
    put_be32(body + offsetof(sysmgr_info_req, vdc_id), s.u8() % 3);
    std::vector<uint8_t> request;
    rvw::encode_request(request, OPCODE_PROC_INFO, REQ_GETNEXT, 10, 0, body, sizeof body);
    return request;
}

std::vector<uint8_t> answer(fz::byte_stream &s) {
    if (s.u8() >= 224) return s.bytes(s.u16() % 4096);
    uint32_t count = s.u8() % 24;
    bool honest = s.flag();
    std::vector<uint8_t> a(rvc::LISTING_REPLY_HEAD + size_t{count} * PROC_INFO_REC_SIZE);
    uint32_t status = s.u8() < 224 ? 0 : s.u32();
    put_be32(a.data() + offsetof(rvc::listing_reply_head, status), status);
    put_be32(a.data() + offsetof(rvc::listing_reply_head, flags), s.u8() & 3);
    put_be32(a.data() + offsetof(rvc::listing_reply_head, count), honest ? count : s.u32());
    uint32_t pid = s.u8();
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t *row = a.data() + rvc::LISTING_REPLY_HEAD + size_t{i} * PROC_INFO_REC_SIZE;
        std::vector<uint8_t> fill = s.bytes(s.u8() % 32);
        if (!fill.empty()) std::memcpy(row + 12, fill.data(), fill.size());
        put_be32(row + offsetof(proc_info_rec, cursor_key), s.u8() < 224 ? KEYS[1 + (i & 1)] : some_key(s));
        pid += 1 + s.u8() % 4;
        put_be32(row + offsetof(proc_info_rec, pid), s.u8() < 240 ? pid : s.u32());
    }
    return a;
}

void check_reply(const std::vector<uint8_t> &reply) {
    rvw::rep_header h;
    const uint8_t *body = nullptr;
    if (rvw::decode_reply(reply.data(), reply.size(), &h, &body) != rvw::DECODE_OK)
        fz::fail("a listing's reply is not a well-formed message");
    if (h.length != 0 && h.length != PROC_INFO_REC_SIZE) fz::fail("a listing's reply holds other than one record");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    rvc::router &r = the_router();
    fz::byte_stream s(data, size);
    for (int step = 0; step < MAX_STEPS && !s.empty(); ++step) {
        rvc::module_link &l = *r.links[s.u8() % MODULES];
        std::vector<uint8_t> request = getnext(s);
        if (!rvc::is_listing_page(request.data(), request.size())) fz::fail("a GETNEXT not seen as a listing page");
        std::vector<uint8_t> reply;
        if (rvc::listing_from_kept(r, l, request.data(), reply)) {
            check_reply(reply);
            continue;
        }
        reply.clear();
        int rc = rvc::listing_take_answer(r, l, request.data(), answer(s), reply);
        if (rc == 0) check_reply(reply);
        else if (rc != RVE_BAD_MESSAGE) fz::fail("an answer refused with another code than RVE_BAD_MESSAGE");
        else if (!reply.empty()) fz::fail("a refused answer left a reply");
    }
    std::lock_guard<std::mutex> lock(r.listings.m);
    size_t bytes = 0;
    for (const auto &p : r.listings.parts) bytes += p.second->rows.size() * sizeof(proc_info_rec);
    if (bytes != r.listings.bytes) fz::fail("the kept records' byte count is off");
    if (r.listings.parts.size() > rvc::MAX_KEPT_LISTINGS || bytes > rvc::MAX_KEPT_LISTING_BYTES)
        fz::fail("the kept records outgrow their caps");
    return 0;
}
