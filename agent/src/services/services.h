// The services the agent answers: the system manager (opcode 3621: process listings and the exit
// log), statistics (3612) and the platform's own requests. The dispatcher (serve/) calls them
// with a request whose header it has checked.
#pragma once

#include "agent_impl.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rva {

// Answers one request whose header was read; body_len bytes of body. Returns the reply status;
// out is the reply's body.
uint32_t handle_sysmgr(agent &a, uint32_t req_kind, const uint8_t *body, size_t body_len,
                       const caller_info &from, std::vector<uint8_t> &out);
uint32_t handle_stats(agent &a, uint32_t req_kind, std::vector<uint8_t> &out);
// The platform's own opcodes; false when the opcode is not one of them.
bool handle_platform(agent &a, uint32_t opcode, const uint8_t *body, size_t body_len,
                     const caller_info &from, uint32_t &status, std::vector<uint8_t> &out);
// The shell's own opcodes among them (agent_ops.cpp): the services, their control, the agent.
bool handle_agent_ops(agent &a, uint32_t opcode, const uint8_t *body, size_t body_len,
                      const caller_info &from, uint32_t &status, std::vector<uint8_t> &out);

// May this caller clear the exit log (or start, stop and restart a service)? Root, or a member
// of the configured admin group.
bool may_clear(const agent &a, const caller_info &from);

} // namespace rva
