// Puts the chassis into a running node agent: the router and module directory of a supervisor,
// the module server of a module agent, from the [chassis] section of the agent's configuration.
#pragma once

#include <rvagent/agent.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rvc {

struct attachment; // opaque

// Reads the configuration at config_path and attaches what its [chassis] section asks for.
// Returns the attachment (possibly with nothing in it), or null with the reason in err.
attachment *chassis_attach(rva::agent *a, const std::string &config_path, std::string &err);
// Stops serving the supervisors and routing, before the agent itself stops.
void chassis_detach(rva::agent *a, attachment *c);

// How the module server answers a supervisor's request message (user: the agent): as this
// node's own request, from a caller with no local credentials.
void answer_supervisor(void *user, const uint8_t *request, size_t len, std::vector<uint8_t> &reply);

} // namespace rvc
