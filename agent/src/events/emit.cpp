// Emitting events into the ring and the sender's queue, show logging's copy of the ring, and
// clear logging.
#include "agent_impl.h"
#include "event_store.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>

namespace rva {

void emit_event(agent &a, event_kind kind, const std::string &message, std::vector<event_field> fields,
                int priority) {
    if (a.embedded) return; // the shell's own agent has no services and no log pipeline
    event_record e;
    e.time_us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
    e.kind = kind;
    e.priority = priority >= 0 ? priority : event_kind_of(kind).priority;
    e.message = message;
    e.fields = std::move(fields);
    const events_config &c = a.cfg.events;
    bool send = (c.kinds & (1u << kind)) != 0 && e.priority <= c.min_priority;
    std::lock_guard<std::mutex> lock(a.ev.m);
    e.seq = a.ev.next_seq++;
    a.ev.ring.push_back(e);
    while (a.ev.ring.size() > EVENT_RING_SIZE) a.ev.ring.pop_front();
    // Queued also before the sender starts (the services start first): it takes them then.
    if (a.ev.queue.size() >= c.queue_size) {
        a.ev.dropped_queue.fetch_add(1);
        return;
    }
    a.ev.queue.push_back({std::move(e), send});
    a.ev.cv.notify_one();
}

void emit_refusal(agent &a, const event_field &who, const std::string &reason) {
    {
        std::lock_guard<std::mutex> lock(a.ev.m);
        int64_t minute = static_cast<int64_t>(std::time(nullptr)) / 60;
        if (minute != a.ev.refusal_minute) {
            a.ev.refusal_minute = minute;
            a.ev.refusals_in_minute = 0;
        }
        if (++a.ev.refusals_in_minute > REFUSALS_PER_MINUTE) {
            a.ev.dropped_rate.fetch_add(1);
            return;
        }
    }
    emit_event(a, EV_ACCESS_REFUSED, "refused " + who.key + " " + who.value + ": " + reason, {who, {"reason", reason}});
}

void emit_trimmed(agent &a, event_kind kind, uint64_t removed, const event_field &limit) {
    size_t i = kind == EV_CORES_TRIMMED ? 1 : 0;
    uint64_t total;
    {
        std::lock_guard<std::mutex> lock(a.ev.m);
        int64_t now = static_cast<int64_t>(std::time(nullptr));
        a.ev.trimmed_pending[i] += removed;
        if (a.ev.trimmed_at[i] != 0 && now - a.ev.trimmed_at[i] < 60) return;
        a.ev.trimmed_at[i] = now;
        total = a.ev.trimmed_pending[i];
        a.ev.trimmed_pending[i] = 0;
    }
    std::string what = i == 1 ? " oldest kept cores removed to stay within the budget"
                              : " oldest exit-log entries removed beyond max_exit_log";
    emit_event(a, kind, std::to_string(total) + what, {{"removed", std::to_string(total)}, limit});
}

std::vector<event_record> events_recent(agent &a) {
    std::lock_guard<std::mutex> lock(a.ev.m);
    return std::vector<event_record>(a.ev.ring.begin(), a.ev.ring.end());
}

void events_clear(agent &a) {
    std::lock_guard<std::mutex> lock(a.ev.m);
    a.ev.ring.clear();
    a.ev.clear_below = a.ev.next_seq;
    // Without the sender (an agent that does not send), nothing is stored either.
    a.ev.cv.notify_one();
}

void events_restore(agent &a) {
    std::vector<event_record> kept = events_store_load(a.db, EVENT_RING_SIZE);
    std::lock_guard<std::mutex> lock(a.ev.m);
    for (event_record &e : kept) {
        if (e.seq >= a.ev.next_seq) a.ev.next_seq = e.seq + 1;
        a.ev.ring.push_back(std::move(e));
    }
}

std::string signal_name(int sig) {
    const char *abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(sig);
}

} // namespace rva

namespace rva {

void agent_refusal_event(agent *a, const std::string &address, const std::string &reason) {
    if (a != nullptr) emit_refusal(*a, {"address", address}, reason);
}

void agent_chassis_event(agent *a, chassis_event what, uint32_t slot, const std::string &reason) {
    if (a == nullptr) return;
    std::string s = std::to_string(slot);
    switch (what) {
    case CHASSIS_MODULE_LOST:
        emit_event(*a, EV_MODULE_LOST, "module " + s + " lost: " + reason, {{"slot", s}, {"reason", reason}});
        break;
    case CHASSIS_MODULE_BACK:
        emit_event(*a, EV_MODULE_BACK, "module " + s + " back", {{"slot", s}, {"reason", reason}});
        break;
    case CHASSIS_NOW_ACTIVE:
    case CHASSIS_NOW_STANDBY: {
        std::string role = what == CHASSIS_NOW_ACTIVE ? "active" : "standby";
        emit_event(*a, EV_ROLE_CHANGED, "now the " + role + " supervisor (slot " + s + "): " + reason,
                   {{"slot", s}, {"role", role}, {"reason", reason}});
        break;
    }
    }
}

} // namespace rva
