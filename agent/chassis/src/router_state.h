// The supervisor's router, shared by the exchanges (router.cpp) and the liveness pings
// (pinger.cpp).
#pragma once

#include "chassis_internal.h"
#include "listing_cache.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace rvc {

// One remote module. The request socket is used under mu by whichever thread routes; the ping
// socket belongs to the pinger thread alone.
struct module_link {
    slot_config slot;
    // Taken with the exchange's deadline: an exchange queued behind others to a module that
    // does not answer gives up when its own deadline passes, not after theirs.
    std::timed_mutex mu;
    void *sock = nullptr;
    uint32_t seq = 0;
    // When the last exchange gave up unanswered (steady clock, ns): an exchange that waited for
    // the socket meanwhile has seen the module fail within its own deadline and ends at once.
    std::atomic<int64_t> gave_up_at{0};
    // The module answered the last listing request as an unknown message (an agent that does not
    // page in bulk): the rest of that listing goes record by record; a new listing asks in bulk
    // again, and a good answer clears this.
    std::atomic<bool> no_bulk{false};
    // MODULE_ONLINE or MODULE_DOWN, changed through set_status only (it logs each change).
    std::atomic<uint8_t> status{MODULE_DOWN};
    // It has answered once since the start (a later loss is "stopped answering"), and its not
    // answering at the start has been logged.
    std::atomic<bool> ever_online{false};
    std::atomic<bool> told_down{false};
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
    listing_cache listings; // remote listings fetched in bulk, paged from here

    // A redundant pair (cfg.active_slot != 0): how many grants make a majority of the voters.
    bool paired = false;
    unsigned voters = 0;
    unsigned quorum = 0;
    std::chrono::steady_clock::time_point created;
    std::atomic<router_event_fn> events{nullptr};
    void *events_user = nullptr;
};

// The end of this supervisor's majority (steady clock ns): the quorum-th latest grant's end;
// 0 when it holds fewer grants than a majority.
int64_t majority_until_ns(const router &r);

// Makes a DEALER towards the module with the options and keys of this router. Null + err.
void *open_module_socket(router &r, const module_link &l, std::string &err);
// One exchange with the module: a message of the given envelope type (ENV_REQUEST or
// ENV_LISTING) and its answer (ENV_REPLY or ENV_LISTING_REPLY), within the deadline, queueing
// included. 0 or a failure code.
int link_exchange(router &r, module_link &l, uint8_t type, const uint8_t *body, size_t len,
                  std::vector<uint8_t> &reply);
// Sets the module's status (MODULE_ONLINE or MODULE_DOWN); its loss and its return are logged
// once each, whichever thread sees the change first.
void set_status(module_link &l, uint8_t status);
// Runs the liveness pings until r.stop.
void run_pinger(router *r);

} // namespace rvc
