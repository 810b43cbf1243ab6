// The names of the agent's managed services, for tab completion and '?' after a command that
// takes one (restart service <name>). Asked of the agent on the socket when they are wanted; the
// agent inside rvsh runs no services, so there is nothing to ask it.
#pragma once

#include <string>
#include <vector>

namespace rvsh {

// Where to ask: the agent at socket_path (empty: nowhere, as for the embedded agent);
// deadline_ms is the session's exchange deadline to restore afterwards (0: the default).
void service_names_from(const std::string &socket_path, int deadline_ms);

// The names, in the configuration's order; none when nowhere was set or the agent does not
// answer within a second.
std::vector<std::string> service_names();

} // namespace rvsh
