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
    // The module let its last ping go unanswered: an exchange fails at once until it answers
    // again, so that a report over several unreachable modules does not wait a deadline for each.
    std::atomic<bool> missed{false};
    // Moves when the request socket must be made anew (sock_gen is its last value): libzmq gives
    // a connection whose handshake was refused for good up instead of retrying, and a connection
    // to a module that missed its pings (a partition) sits behind TCP's retransmission backoff
    // long after the module can be reached again.
    std::atomic<uint32_t> renew_gen{0};
    uint32_t sock_gen = 0;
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
};

// Makes a DEALER towards the module with the options and keys of this router. Null + err.
void *open_module_socket(router &r, const module_link &l, std::string &err);
// Runs the liveness pings until r.stop.
void run_pinger(router *r);

} // namespace rvc
