// Where the local agent's socket is when nobody names one: the agent serves there and the
// platform's client looks there, so both take it from here.
#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace rvw {

// $RUNVIEW_SOCKET when set, else /run/runview/rvagent.sock for root, else
// $XDG_RUNTIME_DIR/runview/rvagent.sock (/tmp/runview-<uid>/rvagent.sock without XDG_RUNTIME_DIR).
inline std::string default_agent_socket_path() {
    const char *env = std::getenv("RUNVIEW_SOCKET");
    if (env != nullptr && env[0] != '\0') return env;
    if (geteuid() == 0) return "/run/runview/rvagent.sock";
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] != '\0') return std::string(xdg) + "/runview/rvagent.sock";
    return "/tmp/runview-" + std::to_string(geteuid()) + "/rvagent.sock";
}

} // namespace rvw
