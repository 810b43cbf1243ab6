// The supervisor side of listings in bulk: the records a module sent for a listing, kept so
// that the shell's GETNEXTs of that listing are answered here, one record each, without the
// network; the next records are fetched when the kept ones run out.
#pragma once

#include <runview/records.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace rvc {

struct router;
struct module_link;

// The records of one listing of one module, as its last answer sent them. All carry the
// cursor key of the module's listing; the shell's next GETNEXT names it and a pid.
struct listing_part {
    uint8_t slot = 0;
    uint32_t key = 0; // the module's cursor key of these records
    uint32_t info_type = 0, vdc = 0;
    std::vector<proc_info_rec> rows;
    size_t next = 0;    // the row the listing is expected to ask for next
    bool ended = false; // nothing follows the last row
    std::chrono::steady_clock::time_point used;
};

// Kept listings, bounded in number, bytes and idle time: a listing that loses its records
// here goes on from the module (which goes on from its own snapshot, or by pid).
struct listing_cache {
    std::mutex m;
    std::unordered_map<uint64_t, std::shared_ptr<listing_part>> parts; // by slot << 32 | key
    size_t bytes = 0;
};

constexpr size_t MAX_KEPT_LISTINGS = 64;
constexpr size_t MAX_KEPT_LISTING_BYTES = 32u << 20;
constexpr auto KEPT_LISTING_IDLE = std::chrono::seconds(60);

// Answers one GETNEXT of a process listing for module l (is_listing_page is true for it) with
// one reply message, from the kept records or from a bulk fetch. 0 with the reply, or the
// failure code of the exchange that fetched (the caller's error path, as for any exchange).
int listing_route(router &r, module_link &l, const uint8_t *request, size_t len,
                  std::vector<uint8_t> &reply);

// The two halves of listing_route without the network (request as listing_route's):
// answers the GETNEXT from the kept records when they can tell (true, with the reply); and
// takes the module's answer to a listing request, keeping its records, replying with the first
// (0, or RVE_BAD_MESSAGE for an answer that is not one).
bool listing_from_kept(router &r, module_link &l, const uint8_t *request, std::vector<uint8_t> &reply);
int listing_take_answer(router &r, module_link &l, const uint8_t *request,
                        const std::vector<uint8_t> &answer, std::vector<uint8_t> &reply);

} // namespace rvc
