// The shell's and the agent's own commands beside the library's: show services, show agent,
// start, stop and restart service. They run as the library's handlers run (in the command's
// process, writing through the output channel with tagged fields, own_fields.h), so the pager,
// every filter, | json and | watch treat them alike; they ask the agent through the platform's
// host calls (runview/host_services.h).
#pragma once

#include "run/library.h"

#include <runview/host_services.h>

#include <string>
#include <vector>

namespace rvsh {

// The shell's own handler of that name ("rvsh_show_services"), or null.
handler_fn own_handler(const char *name);

// The handlers (services_command.cpp, agent_command.cpp, cores_command.cpp).
int show_services(cmd_paraminfo *ctx);
int start_service(cmd_paraminfo *ctx);
int stop_service(cmd_paraminfo *ctx);
int restart_service(cmd_paraminfo *ctx);
int show_agent(cmd_paraminfo *ctx);
int show_cores(cmd_paraminfo *ctx);
int show_logging(cmd_paraminfo *ctx);   // logging_command.cpp
int clear_logging(cmd_paraminfo *ctx);
int show_version(cmd_paraminfo *ctx);   // version_command.cpp
int show_tech_support(cmd_paraminfo *ctx); // tech_support.cpp

// A node of the chassis to ask: this supervisor itself (NODE_LOCAL), and every other slot the
// directory lists as present, by slot; answering false for a module the pings already miss.
struct chassis_node {
    uint32_t slot;
    uint32_t node;
    bool answering;
};
std::vector<chassis_node> chassis_nodes(const cmd_paraminfo *ctx, const rvp::agent_details &d);

// The agent's details for a command that needs them (show agent, show cores): false, with the
// reason printed, when it cannot tell (a failed exchange the shell reports itself as
// "% output incomplete").
bool agent_details_or_say(const cmd_paraminfo *ctx, rvp::agent_details &d);

// Texts both use: "00:03:12", "2d 03:04:05"; a local time "2026-12-23 20:10:01" (with
// " +0000" when zone is true).
std::string duration_text(uint64_t seconds);
std::string local_time_text(int64_t when, bool zone);

} // namespace rvsh
