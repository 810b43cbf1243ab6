// The services the agent answers: the system manager (opcode 3621: process listings and the exit
// log), statistics (3612) and the platform's own requests. The dispatcher (serve/) calls them
// with a request whose header it has checked.
#pragma once

#include "agent_impl.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rva {

// A process information request (sysmgr_info_req) as the agent reads it, its name always
// terminated; body holds SYSMGR_INFO_REQ_SIZE bytes.
struct info_req {
    uint32_t cursor_a, cursor_b, info_type, vdc;
    char name[65];
};
void read_info_req(const uint8_t *body, info_req &q);

// Answers a listing request of this host (REQ_GETNEXT or REQ_GETBATCH of info type 0, 2, 3 or
// 4). Returns the reply status; out is the reply's body (one record or none, or a batch).
uint32_t handle_listing(agent &a, uint32_t req_kind, const info_req &q, const caller_info &from,
                        std::vector<uint8_t> &out);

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

// May this caller clear the exit log (or start, stop and restart a service)? Root, the agent's
// own user, or a member of the configured admin group.
bool may_clear(const agent &a, const caller_info &from);

} // namespace rva
