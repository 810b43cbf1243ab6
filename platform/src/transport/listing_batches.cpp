// A process listing in batches under the library's one-record protocol: the library asks for
// one record per exchange (REQ_GETNEXT) and holds one at a time; the client asks the agent for
// as many rows as fit a reply (REQ_GETBATCH) and answers the following GETNEXTs of the same
// cursor from them, so a listing of N processes costs N / 348 exchanges, not N. Every row
// still comes from the listing's one snapshot on the agent. Only the listings of the local
// node go in batches; a module's are the supervisor's to fetch in bulk.
#include "transport/transport.h"

#include <runview/platform.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace rvp::detail {
namespace {

// What the agent sent for one listing: its rows as they came, and the next to hand out.
struct batch {
    pid_t owner;       // the process that asked (a child never answers from its parent's)
    uint64_t connection; // where it came from: a connection keeps its own few, as the agent does
    uint32_t node, info_type, vdc;
    uint32_t id;       // the listing's cursor_key
    std::vector<uint8_t> rows;
    size_t count = 0;
    size_t next = 0;
    bool end = false;  // the listing ends with these rows
    uint64_t used = 0;
};

// A caller pages one or a few listings at a time on a connection: beyond these the least
// recently used batch of the connection goes, never another connection's (as the agent keeps
// its snapshots); beyond the whole the thread's least recently used.
constexpr size_t MAX_BATCHES_PER_CONNECTION = 4;
constexpr size_t MAX_BATCHES = 32;

// Each thread keeps the batches of the listings it pages (the library pages a listing on one
// thread), so that threads paging at once never wait for each other here; a listing that goes
// on in another thread asks the agent, which finds its row by pid in the same snapshot.
struct batch_cache {
    std::mutex m;
    std::vector<batch> entries;
    uint64_t clock = 0;
    uint64_t generation = 0; // of forget_batches; an older cache is emptied before use
};

std::atomic<uint64_t> generation{1};
std::atomic<bool> agent_pages_rows_only{false}; // the agent knows no REQ_GETBATCH

batch_cache &cache() {
    thread_local batch_cache c;
    uint64_t g = generation.load();
    if (c.generation != g) {
        std::lock_guard<std::mutex> lock(c.m);
        c.entries.clear();
        c.generation = g;
    }
    return c;
}

uint32_t row_pid(const batch &b, size_t i) {
    return get_be32(b.rows.data() + i * PROC_INFO_REC_SIZE + offsetof(proc_info_rec, pid));
}

struct listing_cursor {
    uint32_t a, b, info_type, vdc;
};

listing_cursor cursor_of(const void *req) {
    const auto *p = static_cast<const uint8_t *>(req);
    return listing_cursor{get_be32(p + offsetof(sysmgr_info_req, cursor_a)),
                          get_be32(p + offsetof(sysmgr_info_req, cursor_b)),
                          get_be32(p + offsetof(sysmgr_info_req, info_type)),
                          get_be32(p + offsetof(sysmgr_info_req, vdc_id))};
}

std::vector<batch>::iterator find_batch(batch_cache &c, uint32_t node, const listing_cursor &k) {
    pid_t me = getpid();
    return std::find_if(c.entries.begin(), c.entries.end(), [&](const batch &b) {
        return b.owner == me && b.node == node && b.info_type == k.info_type && b.vdc == k.vdc && b.id == k.a;
    });
}

enum lookup { FROM_BATCH, LISTING_ENDS, ASK_AGENT };

// The row after the cursor's from the listing's batch, when the batch has it (lock held).
lookup from_batch(batch_cache &c, uint32_t node, const listing_cursor &k, std::vector<uint8_t> &body) {
    auto it = find_batch(c, node, k);
    if (it == c.entries.end()) return ASK_AGENT;
    batch &b = *it;
    size_t at = b.next;
    // The library goes on from the row it was given; any other cursor is looked up.
    if (at == 0 || at > b.count || row_pid(b, at - 1) != k.b) {
        at = b.count + 1;
        for (size_t i = 0; i < b.count; ++i) {
            if (row_pid(b, i) == k.b) {
                at = i + 1;
                break;
            }
        }
    }
    if (at > b.count) return ASK_AGENT;
    if (at == b.count) {
        if (!b.end) return ASK_AGENT; // the batch is used up: the next one
        c.entries.erase(it);
        body.clear();
        return LISTING_ENDS;
    }
    const uint8_t *row = b.rows.data() + at * PROC_INFO_REC_SIZE;
    body.assign(row, row + PROC_INFO_REC_SIZE);
    b.next = at + 1;
    b.used = ++c.clock;
    return FROM_BATCH;
}

// Keeps the batch a reply brought and hands out its first row; false when the body is no batch.
bool take_batch(batch_cache &c, uint32_t node, const listing_cursor &k, uint64_t connection,
                const std::vector<uint8_t> &reply, std::vector<uint8_t> &body) {
    if (reply.size() < rvw::BATCH_HEAD_SIZE) return false;
    uint32_t count = get_be32(reply.data() + offsetof(rvw::batch_head, count));
    uint32_t flags = get_be32(reply.data() + offsetof(rvw::batch_head, flags));
    if (count > rvw::BATCH_MAX_ROWS || reply.size() != rvw::BATCH_HEAD_SIZE + count * PROC_INFO_REC_SIZE) return false;
    auto old = find_batch(c, node, k);
    if (old != c.entries.end()) c.entries.erase(old);
    body.clear();
    if (count == 0) return true; // the end of the listing
    batch b;
    b.owner = getpid();
    b.connection = connection;
    b.node = node;
    b.info_type = k.info_type;
    b.vdc = k.vdc;
    b.rows.assign(reply.begin() + rvw::BATCH_HEAD_SIZE, reply.end());
    b.id = get_be32(b.rows.data() + offsetof(proc_info_rec, cursor_key));
    b.count = count;
    b.next = 1;
    b.end = (flags & rvw::BATCH_END) != 0;
    b.used = ++c.clock;
    body.assign(b.rows.begin(), b.rows.begin() + PROC_INFO_REC_SIZE);
    auto older = [](const batch &x, const batch &y) { return x.used < y.used; };
    size_t mine = 0;
    auto oldest_mine = c.entries.end();
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
        if (it->connection != connection || it->owner != b.owner) continue;
        ++mine;
        if (oldest_mine == c.entries.end() || older(*it, *oldest_mine)) oldest_mine = it;
    }
    if (mine >= MAX_BATCHES_PER_CONNECTION) c.entries.erase(oldest_mine);
    else if (c.entries.size() >= MAX_BATCHES) c.entries.erase(std::min_element(c.entries.begin(), c.entries.end(), older));
    c.entries.push_back(std::move(b));
    return true;
}

} // namespace

bool is_listing_getnext(uint32_t opcode, uint32_t req_kind, const void *req, uint32_t req_len) {
    if (opcode != OPCODE_PROC_INFO || req_kind != REQ_GETNEXT || req == nullptr ||
        req_len != SYSMGR_INFO_REQ_SIZE)
        return false;
    uint32_t type = cursor_of(req).info_type;
    return type == INFO_PROCESSES || type == INFO_CPU || type == INFO_CPU_SORTED || type == INFO_MEMORY;
}

int listing_getnext(uint32_t node, const void *req, const listing_exchange &ask, std::vector<uint8_t> &body) {
    listing_cursor k = cursor_of(req);
    bool going_on = k.a != 0 || k.b != 0;
    batch_cache &c = cache();
    bool rows_only;
    {
        std::lock_guard<std::mutex> lock(c.m);
        if (going_on) {
            switch (from_batch(c, node, k, body)) {
            case FROM_BATCH:
            case LISTING_ENDS: return 0;
            case ASK_AGENT: break;
            }
        }
        rows_only = agent_pages_rows_only.load();
    }
    std::vector<uint8_t> reply;
    bool transport_failed = false, malformed = false;
    uint64_t connection = 0;
    int rc = rows_only ? RVE_BAD_REQUEST : ask(rvw::REQ_GETBATCH, reply, transport_failed, connection);
    if (rc == RVE_BAD_REQUEST && !transport_failed) {
        // An agent of before batches: a row an exchange, as the library asks.
        if (!rows_only) agent_pages_rows_only.store(true);
        rc = ask(REQ_GETNEXT, body, transport_failed, connection);
    } else if (rc == 0) {
        std::lock_guard<std::mutex> lock(c.m);
        if (!take_batch(c, node, k, connection, reply, body)) {
            rc = RVE_BAD_MESSAGE;
            malformed = true;
        }
    }
    if (rc != 0) {
        {
            std::lock_guard<std::mutex> lock(c.m);
            auto it = find_batch(c, node, k);
            if (it != c.entries.end()) c.entries.erase(it);
        }
        // A listing cut short is output that is not whole, whatever the library makes of it;
        // the failures the transport met are counted where they happened.
        if ((going_on || malformed) && !transport_failed) note_failed_exchange(rc, node);
    }
    return rc;
}

void forget_batches() {
    // Every thread's batches go when it next pages.
    ++generation;
    agent_pages_rows_only.store(false);
}

} // namespace rvp::detail
