// The process-wide record of failed and refused exchanges (runview/host_transport.h).
#include "transport/transport.h"

#include <mutex>

namespace rvp {
namespace {

struct record {
    std::mutex m;
    exchange_faults faults;
};

record &rec() {
    static record r;
    return r;
}

} // namespace

exchange_faults transport_faults() {
    std::lock_guard<std::mutex> lock(rec().m);
    return rec().faults;
}

void transport_faults_reset() {
    std::lock_guard<std::mutex> lock(rec().m);
    rec().faults = exchange_faults{};
    detail::reset_listed_rows();
}

namespace detail {

void note_failed_exchange(int code, uint32_t node) {
    std::lock_guard<std::mutex> lock(rec().m);
    ++rec().faults.failed;
    rec().faults.last_failure = code;
    rec().faults.last_node = node;
}

void note_refused_exchange(int status) {
    std::lock_guard<std::mutex> lock(rec().m);
    ++rec().faults.refused;
    rec().faults.last_refusal = status;
}

} // namespace detail
} // namespace rvp
