// show logging: the agent's recent events (the last 1,000, kept across its restarts), oldest
// first, one line each: the time with its zone, the kind, the priority, the message and the
// fields. clear logging empties them (root or the agent's admin group).
#include "own/own_commands.h"
#include "own/own_fields.h"

#include <runview/host_services.h>
#include <runview/host_transport.h>
#include <runview/records.h>
#include <runview/rv_errors.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace rvsh {
namespace {

const char *const PRIORITY_NAMES[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

// "2027-01-04 11:02:03.123 +0000": to the millisecond, events come in bursts.
std::string event_time_text(int64_t time_us) {
    time_t t = static_cast<time_t>(time_us / 1000000);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return "-";
    char date[32], zone[16], buf[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    std::strftime(zone, sizeof zone, "%z", &tm);
    std::snprintf(buf, sizeof buf, "%s.%03d %s", date, static_cast<int>(time_us % 1000000 / 1000), zone);
    return buf;
}

} // namespace

int show_logging(cmd_paraminfo *ctx) {
    rxhandle rx = cmd_paraminfo_to_rxhandle(ctx);
    std::vector<rvp::event_entry> events;
    int rc = rvp::events_list(ctx->q_handle, NODE_LOCAL, events);
    if (rc != 0) {
        if (rvp::transport_faults().failed == 0) std::printf("%% the agent's events cannot be listed: %s\n", syserr2str(rc));
        return 1;
    }
    if (events.empty()) {
        std::printf("No events are recorded.\n");
        return 0;
    }
    for (const rvp::event_entry &e : events) {
        std::string texts[] = {
            event_time_text(e.time_us), e.kind, e.priority < 8 ? PRIORITY_NAMES[e.priority] : "info", e.message,
            e.fields,
        };
        const own_field numbers[] = {FIELD_EVENT_TIME, FIELD_EVENT_KIND, FIELD_EVENT_PRIORITY, FIELD_EVENT_MESSAGE,
                                     FIELD_EVENT_FIELDS};
        cmd_prt_arg a[std::size(numbers)];
        for (size_t i = 0; i < std::size(numbers); ++i)
            cmd_prt_arg_make(&a[i], own_tag(numbers[i]), texts[i].c_str(), static_cast<uint32_t>(texts[i].size() + 1));
        cmd_prt(rx, "%s  %-17s %-7s %s  [%s]\n", &a[0], &a[1], &a[2], &a[3], &a[4]);
    }
    return cmd_prt_send(rx) == 0 ? 0 : 1;
}

int clear_logging(cmd_paraminfo *ctx) {
    int rc = rvp::events_clear(ctx->q_handle);
    if (rc == RVE_NOT_PERMITTED) {
        std::printf("%% clear logging: only root or the agent's admin group may clear the events\n");
        return 1;
    }
    if (rc != 0) {
        if (rvp::transport_faults().failed == 0) std::printf("%% the events cannot be cleared: %s\n", syserr2str(rc));
        return 1;
    }
    std::printf("Cleared the agent's recent events.\n");
    return 0;
}

} // namespace rvsh
