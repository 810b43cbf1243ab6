// The agent's events: emit_event records one (in the ring that show logging reads, and in the
// queue of the sender thread, which stores it and sends it to the journal and syslog). Emitting
// never waits on a disk or a collector: the queue is bounded and what does not fit is dropped
// and counted.
#pragma once

#include "config.h"
#include "event.h"
#include "supervise/supervise.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rva {

// show logging's ring: the last this many events, also in the store.
constexpr size_t EVENT_RING_SIZE = 1000;

struct queued_event {
    event_record e;
    bool send = false; // its kind and priority pass the [events] filter
};

struct events_state {
    // What the agent hands the part: its [events] settings, whether it is the shell's own agent
    // (which emits none) or keeps a state directory (where the events are stored), the store,
    // and its log line.
    events_state(const events_config &c, const bool &embedded_, const bool &persist_, store &db_)
        : cfg(c), embedded(embedded_), persist(persist_), db(db_) {}
    const events_config &cfg;
    const bool &embedded;
    const bool &persist;
    store &db;
    std::function<void(const std::string &)> log;

    std::mutex m;
    std::condition_variable cv;
    std::deque<event_record> ring;   // newest last
    std::deque<queued_event> queue;  // for the sender thread
    uint64_t next_seq = 1;
    uint64_t clear_below = 0;        // the store's events before this seq go (clear logging)
    bool running = false, stop = false;
    std::thread th;
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> dropped_queue{0}; // the queue was full
    std::atomic<uint64_t> dropped_send{0};  // the destination could not take it
    std::atomic<uint64_t> dropped_rate{0};  // refusals beyond REFUSALS_PER_MINUTE
    int64_t refusal_minute = 0;             // under m: the minute counted, and its count
    uint32_t refusals_in_minute = 0;
    uint64_t trimmed_pending[2] = {};       // under m: removed since the last trimmed record
    int64_t trimmed_at[2] = {};             // (exit log, cores) and when that record was
    void (*stopper)(events_state &) = nullptr; // set by the sender when it starts
};

// Records one event; priority -1: the kind's usual one.
void emit_event(events_state &a, event_kind kind, const std::string &message, std::vector<event_field> fields,
                int priority = -1);

// A client or scrape the trust or auth checks turned away: who (uid or address field) and why.
// At most REFUSALS_PER_MINUTE are recorded, so that no caller can flush the ring by asking.
constexpr uint32_t REFUSALS_PER_MINUTE = 20;
void emit_refusal(events_state &a, const event_field &who, const std::string &reason);

// The exit log or the cores trimmed (kind EV_EXIT_LOG_TRIMMED or EV_CORES_TRIMMED) by removed
// entries: at most one record a minute, with what was removed since the last, so that an exit
// storm at the limit does not fill the ring with them.
void emit_trimmed(events_state &a, event_kind kind, uint64_t removed, const event_field &limit);

// The ring as it is, oldest first.
std::vector<event_record> events_recent(events_state &a);
// Empties the ring and (through the sender) the store's copy.
void events_clear(events_state &a);
// The kept events from the store into the ring, at the start (before any is emitted).
void events_restore(events_state &a);

// The sender thread (sender.cpp): started by rvagent only, so that the shell's agent links no
// journal library; stopped by agent_stop through events.stopper.
bool events_start(events_state &a, std::string &err);

// Text of a wait status's parts for the exit's fields: "3" or "" (none), "SIGSEGV" or "".
std::string signal_name(int sig);

} // namespace rva
