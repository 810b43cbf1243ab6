// Puts the chassis into a running node agent: the router and module directory of a supervisor,
// the module server of a module agent, from the [chassis] section of the agent's configuration.
#pragma once

#include <rvagent/agent.h>

#include <string>

namespace rvc {

struct attachment; // opaque

// Reads the configuration at config_path and attaches what its [chassis] section asks for.
// Returns the attachment (possibly with nothing in it), or null with the reason in err.
attachment *chassis_attach(rva::agent *a, const std::string &config_path, std::string &err);
// Stops serving the supervisors and routing, before the agent itself stops.
void chassis_detach(rva::agent *a, attachment *c);

} // namespace rvc
