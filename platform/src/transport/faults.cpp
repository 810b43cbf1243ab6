// The process-wide record of failed and refused exchanges (runview/host_transport.h).
#include "transport/transport.h"

#include <mutex>

namespace rvp {
namespace {

// One lock covers the counts and the last codes, so a reader never sees a count without its code.
struct record {
    std::mutex m;
    exchange_faults faults;
};

record &rec() {
    static record r;
    return r;
}

} // namespace

// Returns a copy, which later exchanges do not change.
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

// Counted apart from failures: here the agent did answer, with RVE_NOT_PERMITTED.
void note_refused_exchange(int status) {
    std::lock_guard<std::mutex> lock(rec().m);
    ++rec().faults.refused;
    rec().faults.last_refusal = status;
}

void note_module_failure(uint32_t slot, int code, int errnum) {
    std::lock_guard<std::mutex> lock(rec().m);
    exchange_faults &f = rec().faults;
    uint32_t kept = f.module_count < MODULE_FAULTS_MAX ? f.module_count : MODULE_FAULTS_MAX;
    for (uint32_t i = 0; i < kept; ++i) {
        if (f.modules[i].slot == slot) return;
    }
    if (kept < MODULE_FAULTS_MAX) f.modules[kept] = module_fault{slot, code, errnum};
    ++f.module_count;
}

} // namespace detail
} // namespace rvp
