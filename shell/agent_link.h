// How the shell reaches an agent: a running rvagent on its socket, or the agent library in the
// shell itself (the embedded default). Without the agent library built in, only the socket is
// there, and exchanges fail as the platform's placeholder makes them.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace rvsh {

// Whether the agent library is linked into this shell.
bool embedded_available();

// The local agent's socket when none is named ($RUNVIEW_SOCKET, else the platform's default).
std::string default_socket();

// True when an agent answers at path within timeout_ms.
bool agent_answers(const std::string &path, int timeout_ms);

// In a command's process: exchanges go to the socket at path (queues inherited from the shell's
// process are dropped, so a child never shares a connection with its parent).
void use_socket(const std::string &path);

// In a command's process: an agent of its own, exchanges as direct calls. false with a message.
bool use_agent_here(std::string &err);

// The interactive shell keeps one embedded agent for all its commands (so the sampler's history
// grows across commands), in a process of its own started now, and serves each command's process
// over a socket pair, forwarding to it.
bool start_agent_server(std::string &err);
// In a command's process: exchanges relayed to the shell's agent over fd.
void use_relay(int fd);
// In the shell: answers one relayed request from fd on behalf of the command's process;
// false at the end of the stream or on an error.
bool serve_relay(int fd, pid_t child);

// The current VDC of the command (what sysmgrcmn_vdc_id_get answers).
void set_vdc(uint32_t vdc);

struct role_info {
    uint32_t on_sup = 1;
    uint32_t sup_state = 1;
};
// What the agent says it is; a supervisor when it cannot tell.
role_info agent_role();

} // namespace rvsh
