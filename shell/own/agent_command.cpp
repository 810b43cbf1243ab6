// show agent: which agent answers this shell — its socket (none for the agent inside rvsh), pid,
// version, uptime, slot, role, and whether it is embedded.
#include "own/own_commands.h"
#include "own/own_fields.h"

#include <runview/host_transport.h>

#include <cstdio>
#include <string>

namespace rvsh {
namespace {

std::string role_text(const rvp::agent_details &d) {
    if (d.on_sup == 0) return "module";
    return d.sup_state == 2 ? "supervisor (standby)" : "supervisor (active)";
}

} // namespace

bool agent_details_or_say(const cmd_paraminfo *ctx, rvp::agent_details &d) {
    int rc = rvp::agent_details_get(ctx->q_handle, d);
    if (rc == 0) return true;
    // A failed exchange the shell reports itself ("% output incomplete").
    if (rvp::transport_faults().failed == 0)
        std::printf("%% the agent cannot tell about itself: %s\n", syserr2str(rc));
    return false;
}

int show_agent(cmd_paraminfo *ctx) {
    rxhandle rx = cmd_paraminfo_to_rxhandle(ctx);
    rvp::agent_details d;
    if (!agent_details_or_say(ctx, d)) return 1;
    // The socket this shell reached it on; the agent inside rvsh has none.
    std::string socket = d.embedded ? "-" : rvp::transport_socket_path();
    std::string texts[] = {
        d.version,
        socket,
        std::to_string(d.pid),
        duration_text(d.uptime_ms / 1000),
        local_time_text(d.started_at, true),
        std::to_string(d.slot),
        role_text(d),
        std::to_string(d.slot_count),
        d.embedded ? "yes" : "no",
        std::to_string(d.services),
        d.has_events ? std::to_string(d.events_sent) : "-",
        d.has_events ? std::to_string(d.events_dropped) : "-",
    };
    const own_field numbers[] = {FIELD_AGENT_VERSION, FIELD_AGENT_SOCKET,  FIELD_AGENT_PID,   FIELD_AGENT_UPTIME,
                                 FIELD_AGENT_STARTED, FIELD_AGENT_SLOT,    FIELD_AGENT_ROLE,  FIELD_AGENT_SLOTS,
                                 FIELD_AGENT_EMBEDDED, FIELD_AGENT_SERVICES, FIELD_AGENT_EVENTS_SENT,
                                 FIELD_AGENT_EVENTS_DROPPED};
    cmd_prt_arg a[std::size(numbers)];
    for (size_t i = 0; i < std::size(numbers); ++i)
        cmd_prt_arg_make(&a[i], own_tag(numbers[i]), texts[i].c_str(), static_cast<uint32_t>(texts[i].size() + 1));
    // One call: the whole block is one row of | json.
    cmd_prt(rx,
            "Version:        %s\n"
            "Socket:         %s\n"
            "PID:            %s\n"
            "Uptime:         %s\n"
            "Started:        %s\n"
            "Slot:           %s\n"
            "Role:           %s\n"
            "Chassis slots:  %s\n"
            "Embedded:       %s\n"
            "Services:       %s\n"
            "Events sent:    %s\n"
            "Events dropped: %s\n",
            &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10], &a[11]);
    return cmd_prt_send(rx) == 0 ? 0 : 1;
}

} // namespace rvsh
