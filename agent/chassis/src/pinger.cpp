// Liveness of the modules for the directory: a ping round to every module each interval, from a
// thread and sockets of its own, so that no command ever waits for it.
#include "router_state.h"

#include <zmq.h>

#include <algorithm>
#include <chrono>

namespace rvc {
namespace {

using clock = std::chrono::steady_clock;

constexpr int MONITORED = ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_RETRIED |
                          ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                          ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;

struct ping_link {
    module_link *link = nullptr;
    void *sock = nullptr;
    void *mon = nullptr;
    bool dead = false;      // refused for good: made anew at the next round
    bool connected = false; // a tcp connection in this connect attempt
    bool to_send = false;
    bool answered = false;
    bool asks_lease = false;   // this round's ping carries a lease request
    clock::time_point sent_at; // this round's start: no later than the module's receipt
    uint32_t seq = 0;
    // The round before: its answer still counts for the lease when it comes late, on a slow
    // link or a busy host, as long as this round's has not come.
    bool prev_asked = false;
    clock::time_point prev_sent_at;
    // What the events were last told of it: 0 nothing yet, else MODULE_ONLINE or MODULE_ABSENT.
    uint8_t told = 0;
};

int64_t ns_of(clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The grant a pong brings: held until the round's start plus 95 % of the lease, so that this
// supervisor always stops counting a grant before the module does (it started counting later,
// at its receipt), with room for the two clocks' rates to differ.
void take_lease_answer(router &r, ping_link &p, bool asked, clock::time_point sent_at, const std::string &body) {
    if (!asked || body.size() != sizeof(lease_rep)) return;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(body.data());
    module_link &l = *p.link;
    if (get_be32(b + offsetof(lease_rep, granted)) == 1) {
        auto held = std::chrono::milliseconds(r.cfg.lease_ms) * 95 / 100;
        l.lease_until_ns.store(ns_of(sent_at + held));
    } else {
        l.lease_until_ns.store(0);
    }
}

void tell(router &r, router_event what, uint32_t slot, const std::string &reason) {
    router_event_fn fn = r.events.load();
    if (fn != nullptr) fn(r.events_user, what, slot, reason);
}

// A module's status as the events should know it: lost when it went absent, back when it
// answers again; its first status (at the agent's start) is no news.
void tell_status(router &r, ping_link &p) {
    module_link &l = *p.link;
    uint8_t now = l.status.load();
    if (now == p.told || p.told == 0) {
        p.told = now;
        return;
    }
    if (now == MODULE_ONLINE) tell(r, ROUTER_MODULE_BACK, l.slot.slot, "answers its pings again");
    else
        tell(r, ROUTER_MODULE_LOST, l.slot.slot,
             l.refused.load() ? "the handshake failed (key refused)"
                              : "no answer to its ping within " + std::to_string(r.cfg.ping_deadline_ms) + " ms");
    p.told = now;
}

// The role as callers see it (router_sup_state), logged when it changes, each change with the
// instant on the steady clock at which it took effect.
struct role_watch {
    bool active = false;
    int64_t until_ns = 0; // while active: when the majority ends unless renewed
};

void note_role(router &r, role_watch &w) {
    if (!r.paired) return;
    int64_t now = ns_of(clock::now());
    int64_t until = majority_until_ns(r);
    bool active = until > now;
    unsigned held = 0;
    for (const auto &l : r.links)
        if (l->voter && l->lease_until_ns.load() > now) ++held;
    if (active != w.active)
        tell(r, active ? ROUTER_NOW_ACTIVE : ROUTER_NOW_STANDBY, r.cfg.own_slot,
             "leases of " + std::to_string(held) + " of " + std::to_string(r.voters) + " modules");
    if (active && !w.active)
        log_line("now the active supervisor (steady %lld ns): leases of %u of %u modules", static_cast<long long>(now),
                 held, r.voters);
    if (!active && w.active)
        log_line("now a standby supervisor (steady %lld ns): leases of %u of %u modules",
                 static_cast<long long>(std::min(now, w.until_ns)), held, r.voters);
    w.active = active;
    if (active) w.until_ns = until;
}

void close_link(ping_link &p) {
    if (p.sock != nullptr) {
        zmq_socket_monitor(p.sock, nullptr, 0);
        zmq_close(p.sock);
    }
    if (p.mon != nullptr) zmq_close(p.mon);
    p.sock = p.mon = nullptr;
}

void open_link(router &r, ping_link &p, unsigned &monitor_count) {
    close_link(p);
    std::string err;
    p.sock = open_module_socket(r, *p.link, err);
    if (p.sock == nullptr) {
        log_line("slot %u: %s", p.link->slot.slot, err.c_str());
        return;
    }
    // The events tell a refused handshake from a module that is simply not there.
    std::string name = "inproc://rvchassis-monitor-" + std::to_string(++monitor_count);
    p.mon = zmq_socket(r.ctx, ZMQ_PAIR);
    int linger = 0;
    if (p.mon == nullptr || zmq_socket_monitor(p.sock, name.c_str(), MONITORED) != 0 ||
        zmq_setsockopt(p.mon, ZMQ_LINGER, &linger, sizeof(linger)) != 0 ||
        zmq_connect(p.mon, name.c_str()) != 0) {
        log_line("slot %u: cannot watch the connection: %s", p.link->slot.slot,
                 zmq_strerror(zmq_errno()));
        if (p.mon != nullptr) zmq_close(p.mon);
        p.mon = nullptr;
    }
    p.dead = false;
    p.connected = false;
}

void on_event(ping_link &p, uint16_t event) {
    module_link &l = *p.link;
    switch (event) {
    case ZMQ_EVENT_CONNECTED:
        p.connected = true;
        break;
    case ZMQ_EVENT_CONNECT_RETRIED:
        if (!p.connected) l.refused.store(false); // nothing listens there: absent, not refusing
        p.connected = false;
        break;
    case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
        l.refused.store(false);
        break;
    case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
    case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
    case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
        // Refused for good: libzmq gives such a connection up, so it is made anew next round.
        if (event != ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL && !p.dead) {
            p.dead = true;
            l.renew_gen.fetch_add(1);
        }
        if (!l.refused.exchange(true)) // once per failure, not once per retry
            log_line("slot %u: the handshake with the module at %s failed: it refused our key, "
                     "or it does not hold the key configured for it",
                     l.slot.slot, l.slot.endpoint.c_str());
        set_status(l, MODULE_DOWN);
        break;
    default:
        break;
    }
}

void drain(router &r, ping_link &p) {
    frames f;
    while (p.mon != nullptr && recv_frames(p.mon, f) > 0) {
        if (f.count >= 1 && f.part[0].size() >= 2) {
            uint16_t event;
            std::memcpy(&event, f.part[0].data(), sizeof(event)); // host order, by libzmq
            on_event(p, event);
        }
    }
    while (p.sock != nullptr && recv_frames(p.sock, f) > 0) {
        if (p.answered) continue;
        if (is_pong(f, p.seq)) {
            p.answered = true;
            p.link->missed.store(false);
            set_status(*p.link, MODULE_ONLINE);
            take_lease_answer(r, p, p.asks_lease, p.sent_at, f.part[1]);
        } else if (is_pong(f, p.seq - 1)) {
            take_lease_answer(r, p, p.prev_asked, p.prev_sent_at, f.part[1]);
            p.prev_asked = false; // once
        }
    }
}

void try_send(router &r, ping_link &p) {
    if (!p.to_send || p.sock == nullptr) return;
    auto env = env_encode(ENV_PING, p.seq);
    if (zmq_send(p.sock, env.data(), env.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) return;
    if (p.asks_lease) {
        uint8_t body[sizeof(lease_req)];
        put_be32(body + offsetof(lease_req, slot), r.cfg.own_slot);
        put_be32(body + offsetof(lease_req, lease_ms), static_cast<uint32_t>(r.cfg.lease_ms));
        zmq_send(p.sock, body, sizeof body, 0);
    } else {
        zmq_send(p.sock, "", 0, 0);
    }
    p.to_send = false;
}

} // namespace

void run_pinger(router *r) {
    std::vector<ping_link> pings(r->links.size());
    unsigned monitor_count = 0;
    for (size_t i = 0; i < pings.size(); ++i) {
        pings[i].link = r->links[i].get();
        open_link(*r, pings[i], monitor_count);
    }
    const auto interval = std::chrono::milliseconds(r->cfg.ping_interval_ms);
    const auto deadline = std::chrono::milliseconds(r->cfg.ping_deadline_ms);
    auto next_round = clock::now();
    auto round_end = next_round;
    bool judged = true;
    role_watch role;
    // The configured standby leaves the first lease to the configured active, so that at a cold
    // start of both the configured one wins; after that, whoever holds the majority keeps it.
    const auto lease_from = r->created + (r->cfg.own_slot == r->cfg.standby_slot
                                              ? std::chrono::milliseconds(r->cfg.lease_ms)
                                              : std::chrono::milliseconds(0));
    std::vector<zmq_pollitem_t> items;
    while (!r->stop.load()) {
        auto now = clock::now();
        if (!judged && now >= round_end) {
            // A module that let its ping go unanswered is marked down until it answers again.
            for (ping_link &p : pings) {
                if (p.answered) continue;
                set_status(*p.link, MODULE_DOWN);
                p.link->missed.store(true);
            }
            judged = true;
            for (ping_link &p : pings) tell_status(*r, p);
        }
        if (now >= next_round) {
            for (ping_link &p : pings) {
                // A module that missed its ping is asked on a new connection: the old one may
                // wait out TCP's backoff (seconds, growing) after a partition heals, a new one
                // is answered within the round. The request socket follows.
                if (p.link->missed.load() && !p.dead) {
                    p.dead = true;
                    p.link->renew_gen.fetch_add(1);
                }
                if (p.dead) open_link(*r, p, monitor_count);
                p.prev_asked = p.asks_lease && !p.answered;
                p.prev_sent_at = p.sent_at;
                ++p.seq;
                p.answered = false;
                p.to_send = true;
                p.asks_lease = r->paired && p.link->voter && now >= lease_from;
                p.sent_at = now;
                try_send(*r, p);
            }
            round_end = now + deadline;
            next_round = now + std::max(interval, deadline);
            judged = false;
        }
        items.clear();
        for (ping_link &p : pings) {
            if (p.sock != nullptr)
                items.push_back({p.sock, 0, static_cast<short>(ZMQ_POLLIN | (p.to_send ? ZMQ_POLLOUT : 0)), 0});
            if (p.mon != nullptr) items.push_back({p.mon, 0, ZMQ_POLLIN, 0});
        }
        auto wake = std::min(next_round, judged ? next_round : round_end);
        long wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - clock::now()).count();
        wait = std::clamp(wait, 1L, 100L); // the stop flag is looked at this often
        if (items.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            continue;
        }
        zmq_poll(items.data(), static_cast<int>(items.size()), wait);
        for (ping_link &p : pings) {
            drain(*r, p);
            try_send(*r, p);
        }
        note_role(*r, role);
    }
    for (ping_link &p : pings) close_link(p);
}

} // namespace rvc
