// The CPU history graphs and the per-second listing.
#pragma once

#include <cstdint>

namespace rv {

// v rounded to the nearest ten, a remainder of 5 rounding up (47 -> 50, 44 -> 40).
int32_t round_to_tens(int32_t v);

} // namespace rv
