// The module directory of the agent the platform talks to, as the chassis tests wait on it.
#pragma once

#include <runview/platform.h>
#include <runview/records.h>

#include <cstdint>
#include <vector>

namespace rig {

// Whether that agent's directory (of slot_count slots) has every one of slots online.
inline bool modules_online(const std::vector<int> &slots, int slot_count) {
    std::vector<uint8_t> d(16u * static_cast<size_t>(slot_count));
    if (pfm_get_all_modules_in_chassis(RV_NO_QUEUE, d.data(), static_cast<uint32_t>(slot_count)) != 0) return false;
    for (int s : slots)
        if (d[static_cast<size_t>(s - 1) * 16u + 5] != MODULE_ONLINE) return false;
    return true;
}

} // namespace rig
