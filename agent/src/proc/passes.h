// Passes over /proc shared by the listings that start together: a listing joins the next pass
// of its kind that has not begun reading, so every process that existed when the listing was
// asked for is in it, and listings that come together cost one reading. At most a few passes
// read at once, one of each kind; the others wait, collecting whoever comes meanwhile.
#pragma once

#include <runview/records.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace rva {

// The rows of one listing as the snapshots keep them, shared by every listing served from
// them; never changed once made. In network byte order, cursor_key unset (the snapshot that
// sends a row stamps it).
struct row_set {
    std::vector<proc_info_rec> rows;
};
using rows_ptr = std::shared_ptr<const row_set>;

// What one pass read: the rows by pid, and the 1-second share of each (for the sorted form).
struct pass_result {
    rows_ptr by_pid;
    std::vector<float> shares;
    std::once_flag sorted_once;
    rows_ptr sorted; // made once, when a listing by share asks
};

struct pass;

struct pass_queue {
    std::mutex m;
    std::condition_variable changed;
    std::vector<std::shared_ptr<pass>> waiting; // not begun, oldest first
    std::vector<uint32_t> reading;              // the keys of the passes reading now
    uint64_t passes = 0;                        // passes read since the start
};

// Passes that read at once: a pass keeps every reader thread busy, so more would only make
// each slower, but a listing of one kind need not wait behind a long one of another.
constexpr size_t MAX_PASSES_READING = 2;

// The result of a pass of key (a listing's kind and VDC, as the caller codes them) that began
// after this call: joins the one waiting for that key, or queues a new one; whichever of its
// listings finds it first free to read runs read() for all of them.
std::shared_ptr<pass_result> pass_rows(pass_queue &q, uint32_t key,
                                       const std::function<void(pass_result &)> &read);

} // namespace rva
