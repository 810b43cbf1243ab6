// Snapshots of process listings: the first request of a listing takes one, every further
// request of that listing pages through it, so a listing costs one reading of /proc and a
// process that starts or ends meanwhile neither repeats a row nor loses one. A snapshot holds
// its listing's rows (shared with the listings read in the same pass) and where it stands.
#pragma once

#include "passes.h"
#include "sampler.h"

#include <runview/records.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace rva {

struct snapshot {
    uint32_t id = 0;
    uint32_t info_type = 0;
    uint32_t vdc = 0;
    uint32_t node = 0; // 0: this host's processes; else the module node they came from
    rows_ptr rows;     // null once the listing has had its last row
    size_t next = 0;   // the row the listing is expected to ask for next
    steady::time_point used;
};

struct snapshot_store;

// The snapshots of one owner: a connection to the socket (they go when it closes), or the
// agent's callers in its own process and the chassis. Beyond its cap an owner's least recently
// used snapshot goes. Its contents are guarded by its store's lock.
struct snapshot_table {
    std::unordered_map<uint32_t, snapshot> live;
    size_t cap;
    snapshot_store *store = nullptr; // set when it keeps its first snapshot
    uid_t uid = 0;
    bool privileged = false; // root or the agent's own uid: only the overall budget applies
    explicit snapshot_table(size_t max_live) : cap(max_live) {}
    ~snapshot_table();
    snapshot_table(const snapshot_table &) = delete;
    snapshot_table &operator=(const snapshot_table &) = delete;
};

// Every snapshot table of the agent, and the memory their rows may take: overall, and for the
// tables of one uid (root's and the agent's own count only overall). Beyond a budget the
// listing whose rows were used least recently goes, one that goes on after its last pid in a
// new snapshot when asked again before one by share, which cannot and fails visibly; a new
// snapshot is always kept, even alone over the budget.
struct snapshot_store {
    std::mutex m;
    std::vector<snapshot_table *> tables;
    uint32_t next_id = 0;
    uint64_t taken = 0;   // snapshots kept since the start, for the metrics
    uint64_t dropped = 0; // snapshots dropped for the budgets
    size_t budget_bytes = 16u << 20;
    size_t budget_per_uid_bytes = 8u << 20;
    size_t reading_bytes = 0; // of the passes being read, as they were expected
};

// A shell pages one listing at a time on a connection; a few more leave room for a caller that
// interleaves some. The callers without a connection of their own share a larger set.
constexpr size_t MAX_SNAPSHOTS_PER_CONNECTION = 4;
constexpr size_t MAX_SNAPSHOTS_SHARED = 16;
constexpr auto SNAPSHOT_IDLE = std::chrono::seconds(60);

// Keeps a new snapshot of rows in t for a caller of uid (privileged: root or the agent's own)
// and returns its id (never 0); drops idle snapshots, the table's least recently used beyond
// its cap, and listings beyond the budgets. Paging it after pid 0 gives its first rows.
uint32_t snapshot_keep(snapshot_store &st, snapshot_table &t, uid_t uid, bool privileged,
                       uint32_t info_type, uint32_t vdc, uint32_t node, rows_ptr rows);

// A pass over /proc of about coming bytes of rows begins or has ended: before it begins, the
// least recently used listings go until they, the passes being read and it fit the overall
// budget, so that rows being read count within it and not on top of it.
void snapshot_pass_begins(snapshot_store &st, size_t coming);
void snapshot_pass_ends(snapshot_store &st, size_t coming);

// The id of a listing answered whole by its first request, which keeps no snapshot.
uint32_t snapshot_new_id(snapshot_store &st);

enum page_result { PAGE_ROW, PAGE_END, PAGE_UNKNOWN };

// The rows that follow the row of pid after in snapshot id (which must be of that info type,
// VDC and node): at most max_rows of them appended to out, with cursor_key set. PAGE_ROW with
// end set when they are the last (the snapshot's rows are dropped then if drop_at_end, its
// name kept until asked again, so that a repeated last request ends too); PAGE_END when
// no row follows (the snapshot is dropped); PAGE_UNKNOWN when there is no such snapshot.
page_result snapshot_page(snapshot_store &st, snapshot_table &t, uint32_t id, uint32_t info_type,
                          uint32_t vdc, uint32_t node, uint32_t after, size_t max_rows,
                          bool drop_at_end, std::vector<proc_info_rec> &out, bool &end);

// What the snapshots hold now, and how many were taken, for the metrics: distinct row sets'
// bytes count once however many listings share them.
struct snapshot_usage {
    size_t live, bytes;
    uint64_t taken, dropped;
};
snapshot_usage snapshot_store_usage(snapshot_store &st);

} // namespace rva
