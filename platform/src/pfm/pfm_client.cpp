// The platform manager's client functions: the chassis (slot count, module directory, vchassis
// flag) and the CPU history, asked of the local agent.
#include "transport/transport.h"

#include <runview/host_transport.h>
#include <runview/platform.h>
#include <runview/records.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// The last history delivered in this process, for rvp::last_cpu_history.
struct delivered_history {
    std::mutex m;
    bool set = false;
    rvp::cpu_history_figures figures{};
};

delivered_history &delivered() {
    static delivered_history d;
    return d;
}

// A POSIX error number for a failed platform call, for the callers that read errno.
int errno_for(int rc) {
    if (rc > 0 && rc < 4096) return rc;
    int last = mts_errno_get(0);
    return last != 0 ? last : EIO;
}

} // namespace

extern "C" {

uint32_t pdb_get_max_slot(void) {
    std::vector<uint8_t> body;
    int rc = rvp::detail::platform_call(rvw::OP_MAX_SLOT, nullptr, 0, body);
    if (rc == 0 && body.size() < 4) rc = RVE_BAD_MESSAGE;
    if (rc != 0) {
        errno = errno_for(rc);
        return 0;
    }
    uint32_t slots = rvw::get_be32(body.data());
    if (slots == 0) errno = ENODEV;
    return slots;
}

int pfm_get_all_modules_in_chassis(uint32_t q_handle, void *entries, uint32_t count) {
    if (entries == nullptr && count != 0) return RVE_BAD_REQUEST;
    uint8_t req[4];
    rvw::put_be32(req, count);
    std::vector<uint8_t> body;
    int rc = rvp::detail::call_on_queue(q_handle, rvw::OP_DIRECTORY, req, sizeof req, body);
    if (rc != 0) return rc;
    // Entries the answer does not fill are zero; a directory of no entries may have no array.
    size_t want = static_cast<size_t>(count) * MODULE_ENTRY_SIZE;
    if (want == 0) return 0;
    std::memset(entries, 0, want);
    size_t got = body.size() < want ? body.size() : want;
    if (got != 0) std::memcpy(entries, body.data(), got);
    return 0;
}

int libutils_vchassis_tor(void) {
    std::vector<uint8_t> body;
    if (rvp::detail::platform_call(rvw::OP_VCHASSIS, nullptr, 0, body) != 0 || body.size() < 4)
        return 0;
    return rvw::get_be32(body.data()) != 0 ? 1 : 0;
}

int pfm_misc_get_cpu_util(int32_t *sec_avg, int32_t *min_avg, int32_t *min_max, int32_t *hour_avg,
                          int32_t *hour_max) {
    std::vector<uint8_t> body;
    int rc = rvp::detail::platform_call(rvw::OP_CPU_HISTORY, nullptr, 0, body);
    if (rc == 0 && body.size() < rvw::CPU_HISTORY_WORDS * 4) rc = RVE_BAD_MESSAGE;
    if (rc != 0) return rc;
    rvp::cpu_history_figures got{};
    int32_t *kept[5] = {got.sec_avg, got.min_avg, got.min_max, got.hour_avg, got.hour_max};
    int32_t *arrays[5] = {sec_avg, min_avg, min_max, hour_avg, hour_max};
    const size_t sizes[5] = {60, 60, 60, 72, 72};
    const uint8_t *p = body.data();
    for (int a = 0; a < 5; ++a) {
        for (size_t i = 0; i < sizes[a]; ++i, p += 4) {
            kept[a][i] = static_cast<int32_t>(rvw::get_be32(p));
            if (arrays[a] != nullptr) arrays[a][i] = kept[a][i];
        }
    }
    std::lock_guard<std::mutex> lock(delivered().m);
    delivered().figures = got;
    delivered().set = true;
    return 0;
}

} // extern "C"

namespace rvp {

bool last_cpu_history(cpu_history_figures &out) {
    std::lock_guard<std::mutex> lock(delivered().m);
    if (!delivered().set) return false;
    out = delivered().figures;
    return true;
}

} // namespace rvp
