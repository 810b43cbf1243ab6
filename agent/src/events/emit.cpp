// Emitting events into the ring and the sender's queue, show logging's copy of the ring, and
// clear logging.
#include "events.h"
#include "event_store.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>

namespace rva {

void emit_event(events_state &ev, event_kind kind, const std::string &message, std::vector<event_field> fields,
                int priority) {
    if (ev.embedded) return; // the shell's own agent has no services and no log pipeline
    event_record e;
    e.time_us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
    e.kind = kind;
    e.priority = priority >= 0 ? priority : event_kind_of(kind).priority;
    e.message = message;
    e.fields = std::move(fields);
    const events_config &c = ev.cfg;
    bool send = (c.kinds & (1u << kind)) != 0 && e.priority <= c.min_priority;
    std::lock_guard<std::mutex> lock(ev.m);
    e.seq = ev.next_seq++;
    ev.ring.push_back(e);
    while (ev.ring.size() > EVENT_RING_SIZE) ev.ring.pop_front();
    // Queued also before the sender starts (the services start first): it takes them then.
    if (ev.queue.size() >= c.queue_size) {
        ev.dropped_queue.fetch_add(1);
        return;
    }
    ev.queue.push_back({std::move(e), send});
    ev.cv.notify_one();
}

void emit_refusal(events_state &ev, const event_field &who, const std::string &reason) {
    {
        std::lock_guard<std::mutex> lock(ev.m);
        int64_t minute = static_cast<int64_t>(std::time(nullptr)) / 60;
        if (minute != ev.refusal_minute) {
            ev.refusal_minute = minute;
            ev.refusals_in_minute = 0;
        }
        if (++ev.refusals_in_minute > REFUSALS_PER_MINUTE) {
            ev.dropped_rate.fetch_add(1);
            return;
        }
    }
    emit_event(ev, EV_ACCESS_REFUSED, "refused " + who.key + " " + who.value + ": " + reason, {who, {"reason", reason}});
}

void emit_trimmed(events_state &ev, event_kind kind, uint64_t removed, const event_field &limit) {
    size_t i = kind == EV_CORES_TRIMMED ? 1 : 0;
    uint64_t total;
    {
        std::lock_guard<std::mutex> lock(ev.m);
        int64_t now = static_cast<int64_t>(std::time(nullptr));
        ev.trimmed_pending[i] += removed;
        if (ev.trimmed_at[i] != 0 && now - ev.trimmed_at[i] < 60) return;
        ev.trimmed_at[i] = now;
        total = ev.trimmed_pending[i];
        ev.trimmed_pending[i] = 0;
    }
    std::string what = i == 1 ? " oldest kept cores removed to stay within the budget"
                              : " oldest exit-log entries removed beyond max_exit_log";
    emit_event(ev, kind, std::to_string(total) + what, {{"removed", std::to_string(total)}, limit});
}

std::vector<event_record> events_recent(events_state &ev) {
    std::lock_guard<std::mutex> lock(ev.m);
    return std::vector<event_record>(ev.ring.begin(), ev.ring.end());
}

void events_clear(events_state &ev) {
    std::lock_guard<std::mutex> lock(ev.m);
    ev.ring.clear();
    ev.clear_below = ev.next_seq;
    // Without the sender (an agent that does not send), nothing is stored either.
    ev.cv.notify_one();
}

void events_restore(events_state &ev) {
    std::vector<event_record> kept = events_store_load(ev.db, EVENT_RING_SIZE);
    std::lock_guard<std::mutex> lock(ev.m);
    for (event_record &e : kept) {
        if (e.seq >= ev.next_seq) ev.next_seq = e.seq + 1;
        ev.ring.push_back(std::move(e));
    }
}

std::string signal_name(int sig) {
    const char *abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(sig);
}

} // namespace rva
