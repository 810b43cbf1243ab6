#include "thresholds.h"

namespace rva {

threshold_change threshold_feed(threshold_watch &w, uint32_t percent, uint32_t &average) {
    average = percent;
    if (w.on == 0) return THRESHOLD_SAME;
    w.window.push_back(percent);
    while (w.window.size() > w.interval_s) w.window.pop_front();
    uint64_t sum = 0;
    for (uint32_t p : w.window) sum += p;
    average = static_cast<uint32_t>((sum + w.window.size() / 2) / w.window.size());
    if (!w.crossed) {
        // The first seconds after the start are judged on what there is.
        bool cross = w.upward ? average >= w.on : average <= w.on;
        if (cross) {
            w.crossed = true;
            return THRESHOLD_CROSSED;
        }
    } else {
        bool clear = w.upward ? average <= w.off : average >= w.off;
        if (clear) {
            w.crossed = false;
            return THRESHOLD_CLEARED;
        }
    }
    return THRESHOLD_SAME;
}

} // namespace rva
