// The metrics endpoint: an HTTP server on a thread of its own that answers a monitoring engine's
// scrapes with the host's, the managed services', the chassis's and the agent's own figures.
#pragma once

#include "agent_impl.h"

#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace rva {

// "address:port" or "[v6 address]:port" (numeric addresses, or "localhost"); port 0 takes a free
// one. False when the text is not one.
bool parse_listen_address(const std::string &text, sockaddr_storage &addr, socklen_t &len);
bool is_loopback(const sockaddr_storage &addr);

// Starts the endpoint of cfg.metrics (nothing when it has no listen address): the credentials
// and certificate files read and checked, the address bound. False with the reason in err.
bool metrics_start(agent &a, const std::string &version, const std::string &revision, std::string &err);
// Stops it; no scrape is being answered once this returns.
void metrics_stop(agent &a);
// The port it listens on (0: none).
uint16_t metrics_port(const agent &a);

// One whole scrape, in the text format or OpenMetrics (what the endpoint answers).
std::string metrics_render(agent &a, bool openmetrics);

} // namespace rva
