// The bound of the rows one command lists (runview/host_transport.h): a listing that goes on past
// it, however its source answers (an endless module's new pids, a cursor that never ends), ends
// there as a failed exchange, so that the command's output, held until it is sent, stays bounded.
#include "transport/transport.h"

#include <atomic>

namespace rvp {
namespace {

std::atomic<uint32_t> max_rows{DEFAULT_LISTING_MAX_ROWS};
std::atomic<uint64_t> rows_listed{0};

} // namespace

void transport_set_listing_max_rows(uint32_t rows) {
    max_rows.store(rows != 0 ? rows : DEFAULT_LISTING_MAX_ROWS);
}

uint32_t transport_listing_max_rows() { return max_rows.load(); }

namespace detail {

bool count_listed_row() { return ++rows_listed <= max_rows.load(); }

void reset_listed_rows() { rows_listed.store(0); }

} // namespace detail
} // namespace rvp
