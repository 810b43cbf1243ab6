// The agent's event records: one per thing an operator's log pipeline wants to see (a service
// started, exited or restarted, a module lost, a refused client, a threshold crossed), each of a
// fixed kind with its fields. The same record goes to the journal, to syslog and to show logging.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rva {

enum event_kind : uint32_t {
    EV_SERVICE_STARTED,
    EV_SERVICE_EXITED,
    EV_SERVICE_RESTARTED,  // by its restart policy
    EV_OPERATOR_STOP,
    EV_OPERATOR_START,
    EV_OPERATOR_RESTART,
    EV_MODULE_LOST,
    EV_MODULE_BACK,
    EV_ROLE_CHANGED,
    EV_ACCESS_REFUSED,     // a client or a scrape the trust or auth checks turned away
    EV_EXIT_LOG_TRIMMED,
    EV_CORES_TRIMMED,
    EV_DISK_FULL,
    EV_DISK_RECOVERED,
    EV_CPU_RISING,
    EV_CPU_FALLING,
    EV_MEMORY_LOW,
    EV_MEMORY_RECOVERED,
    EV_KIND_COUNT
};

// Syslog's severities, which the journal's PRIORITY shares.
enum event_priority : int {
    PRI_EMERG, PRI_ALERT, PRI_CRIT, PRI_ERR, PRI_WARNING, PRI_NOTICE, PRI_INFO, PRI_DEBUG
};

// One field: its key is the structured-data parameter's name ("service", "status"); the
// journal's field name comes from it (journal_field_name).
struct event_field {
    std::string key;
    std::string value;
};

struct event_record {
    uint64_t seq = 0;     // ascending, across restarts (the store keeps the last)
    int64_t time_us = 0;  // microseconds since the epoch
    uint32_t kind = 0;    // an event_kind
    int priority = PRI_INFO;
    std::string message;
    std::vector<event_field> fields;
};

struct event_kind_info {
    const char *name;       // "service-exited": the syslog MSGID and what show logging shows
    const char *message_id; // the journal's MESSAGE_ID: 128 bits in hex, fixed per kind
    int priority;           // its usual priority (an exit by a signal is raised above it)
};
const event_kind_info &event_kind_of(uint32_t kind);
// The kind of that name; false when there is none.
bool event_kind_named(const std::string &name, uint32_t &kind);
// A priority's name ("warning") and back; false for an unknown name.
const char *priority_name(int priority);
bool priority_named(const std::string &name, int &priority);

// The journal's field of a key: RUNVIEW_ and the key in upper case, except the exit's status
// and core file (RUNVIEW_EXIT_STATUS, RUNVIEW_CORE_FILE).
std::string journal_field_name(const std::string &key);

} // namespace rva
