// Snapshots of process listings: the first request of a listing takes one, every GETNEXT of
// that listing pages through it, so a listing costs O(N) in all and a process that starts or
// ends meanwhile neither repeats a row nor loses one.
#pragma once

#include "sampler.h"

#include <runview/records.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace rva {

struct snapshot {
    uint32_t id;
    uint32_t info_type;
    uint32_t vdc;
    std::vector<proc_info_rec> rows; // in network byte order, ready to send
    size_t next = 0;               // where the listing is expected to go on
    steady::time_point used;
};

// The snapshots of one owner: a connection to the socket (they go when it closes), or the
// agent's callers in its own process and the chassis. Beyond its cap an owner's least recently
// used snapshot goes, never another owner's.
struct snapshot_table {
    std::mutex m;
    std::unordered_map<uint32_t, std::shared_ptr<snapshot>> live;
    uint32_t next_id = 0;
    uint64_t taken = 0; // snapshots kept since the start, for the metrics
    size_t cap;
    explicit snapshot_table(size_t max_live) : cap(max_live) {}
};

// A shell pages one listing at a time on a connection; a few more leave room for a caller that
// interleaves some. The callers without a connection of their own share a larger set.
constexpr size_t MAX_SNAPSHOTS_PER_CONNECTION = 4;
constexpr size_t MAX_SNAPSHOTS_SHARED = 16;
constexpr auto SNAPSHOT_IDLE = std::chrono::seconds(60);

// Keeps a new snapshot, giving it and its rows its id (never 0), its first row taken; drops idle
// and, beyond the table's cap, the least recently used ones.
void snapshot_keep(snapshot_table &t, const std::shared_ptr<snapshot> &s, proc_info_rec &first);
enum page_result { PAGE_ROW, PAGE_END, PAGE_UNKNOWN };
// The row that follows the row of pid after in snapshot id (which must be of that info type
// and VDC): PAGE_ROW with the row in out, PAGE_END after the last row (the snapshot is dropped
// then), PAGE_UNKNOWN when there is no such snapshot.
page_result snapshot_next_row(snapshot_table &t, uint32_t id, uint32_t info_type, uint32_t vdc,
                              uint32_t after, proc_info_rec &out);

// What the snapshots hold now, and how many were taken, for the metrics.
struct snapshot_usage {
    size_t live, bytes;
    uint64_t taken;
};
snapshot_usage snapshot_table_usage(snapshot_table &t);

} // namespace rva
