// The thresholds an operator sets on the host: total CPU above a rising threshold and back
// below a falling one, free memory below a low threshold and back above a recovered one, each
// judged on the average of the last interval's one-second figures, so that a single busy
// second neither raises nor clears it.
#pragma once

#include <cstdint>
#include <deque>

namespace rva {

struct threshold_watch {
    bool upward = true;   // true: crossing means going above `on` (CPU); false: below (free memory)
    uint32_t on = 0;      // percent; 0: off
    uint32_t off = 0;     // back across this one clears it
    uint32_t interval_s = 1;
    bool crossed = false;
    std::deque<uint32_t> window;
};

enum threshold_change { THRESHOLD_SAME, THRESHOLD_CROSSED, THRESHOLD_CLEARED };

// One second's figure (percent); what it changed. average gets the window's average.
threshold_change threshold_feed(threshold_watch &w, uint32_t percent, uint32_t &average);

} // namespace rva
