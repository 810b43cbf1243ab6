// The supervisor's router, shared by the exchanges (router.cpp) and the liveness pings
// (pinger.cpp).
#pragma once

#include "chassis_internal.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace rvc {

// One remote module. The request socket is used under mu by whichever thread routes; the ping
// socket belongs to the pinger thread alone.
struct module_link {
    slot_config slot;
    std::mutex mu;
    void *sock = nullptr;
    uint32_t seq = 0;
    std::atomic<uint8_t> status{MODULE_ABSENT};
    // The last handshake with the module failed: its key was refused or it refused ours.
    std::atomic<bool> refused{false};
    // Counts handshakes refused for good: libzmq then gives the connection up instead of
    // retrying, so the request socket is made anew when this moves (sock_gen is its last value).
    std::atomic<uint32_t> refused_gen{0};
    uint32_t sock_gen = 0;
    // A redundant pair: whether this module grants the lease, and until when (steady clock, ns
    // since its epoch) this supervisor holds its grant; 0: it does not.
    bool voter = false;
    std::atomic<int64_t> lease_until_ns{0};
};

struct router {
    config cfg;
    key_pair keys;
    void *ctx = nullptr;
    std::vector<std::unique_ptr<module_link>> links;
    module_link *by_slot[MAX_SLOTS + 1] = {};
    const slot_config *local = nullptr;
    handler_fn local_fn = nullptr;
    void *local_user = nullptr;
    std::atomic<bool> stop{false};
    std::thread pinger;

    // A redundant pair (cfg.active_slot != 0): how many grants make a majority of the voters.
    bool paired = false;
    unsigned voters = 0;
    unsigned quorum = 0;
    std::chrono::steady_clock::time_point created;
};

// The end of this supervisor's majority (steady clock ns): the quorum-th latest grant's end;
// 0 when it holds fewer grants than a majority.
int64_t majority_until_ns(const router &r);

// Makes a DEALER towards the module with the options and keys of this router. Null + err.
void *open_module_socket(router &r, const module_link &l, std::string &err);
// Runs the liveness pings until r.stop.
void run_pinger(router *r);

} // namespace rvc
