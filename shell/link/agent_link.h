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

// How long the shell waits to learn whether an agent runs on the socket.
constexpr int PROBE_MS = 500;
// Each exchange's deadline when --deadline names none (the platform's default).
constexpr int DEFAULT_DEADLINE_MS = 10000;

// Who answers at a socket.
struct agent_answer {
    enum kind_t {
        ANSWERS,   // an agent answered a ping: pid and uid say which
        NONE,      // no agent there at all: no socket, or a stale one (nothing listens) in a
                   // trusted folder
        UNTRUSTED, // the socket, its folder or the process serving it is not root's or the user's
        SILENT,    // an agent is there but does not answer (busy, hung, closing)
    } kind = NONE;
    pid_t pid = 0;
    uid_t uid = 0;
    std::string why; // for all but ANSWERS, a sentence naming the socket
};
agent_answer probe_agent(const std::string &path, int timeout_ms);

// The notice for a session when the agent at path is not the one that answered before
// ("" when it is the same); last becomes the new answer.
std::string agent_change_notice(const std::string &path, int timeout_ms, agent_answer &last);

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
