// The bound of the rows a command lists (runview/host_transport.h), set by the shell: a listing that goes on past
// it, however its source answers (an endless module's new pids, a cursor that never ends), ends
// there as a failed exchange, so that the command's output, held until it is sent, stays bounded.
#include "transport/transport.h"

#include <atomic>

namespace rvp {
namespace {

std::atomic<uint32_t> max_rows{0};
std::atomic<uint64_t> rows_listed{0};

} // namespace

void transport_set_listing_max_rows(uint32_t rows) { max_rows.store(rows); }

uint32_t transport_listing_max_rows() { return max_rows.load(); }

namespace detail {

bool count_listed_row() {
    uint32_t bound = max_rows.load();
    return bound == 0 || ++rows_listed <= bound;
}

void reset_listed_rows() { rows_listed.store(0); }

} // namespace detail
} // namespace rvp
