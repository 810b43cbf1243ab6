// Serving requests: every request message, from the socket (server.cpp), from the shell in this
// process (agent_handle) or from a supervisor (the chassis), becomes one reply message here.
#pragma once

#include "agent_impl.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rva {

// Answers a whole request message with a whole reply message: the header checked against what
// arrived, another node's request handed to the router, every opcode to its service.
void handle_message(agent &a, const uint8_t *request, size_t len, const caller_info &from,
                    std::vector<uint8_t> &reply);

// Hands a request for another node to the router (from: who asked, for the log lines): 0 with the module's checked reply message, or
// a failure code. Each exchange that reached for a module is counted for the metrics.
uint32_t route_request(agent &a, const caller_info &from, uint32_t node, const uint8_t *request,
                       size_t len, std::vector<uint8_t> &reply);

// Closes the listener taken by agent_listen, removes the socket file and lets its lock go.
void agent_unlisten(agent &a);

} // namespace rva
