// The lines a peer's requests make the agent log, limited per uid: a peer that sends garbage as
// fast as it can must not fill the log (one connection made 82,000 lines a second). What is
// dropped is counted and said once the peer goes quiet, and at least every 10 s while it does not.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <sys/types.h>
#include <unordered_map>

namespace rva {

// Up to PEER_LOG_BURST lines at once, then PEER_LOG_PER_S a second, per uid.
constexpr double PEER_LOG_BURST = 10;
constexpr double PEER_LOG_PER_S = 1;

struct log_bucket {
    double tokens = PEER_LOG_BURST;
    std::chrono::steady_clock::time_point refilled{};
    uint64_t dropped = 0;
    std::chrono::steady_clock::time_point first_drop{}, last_drop{};
};

struct peer_log_state {
    std::mutex m;
    std::unordered_map<uid_t, log_bucket> by_uid;
};

} // namespace rva
