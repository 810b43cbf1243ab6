// Running one command: the handler runs in a process of its own, so that ctrl-c can end it
// wherever it blocks (a sleep, an exchange, a command it started) and a fault in it ends only
// that process. The shell waits, relays the embedded agent's exchanges when it keeps the agent,
// and reports how the command ended.
#pragma once

#include "parse.h"

#include <cstdint>
#include <string>

namespace rvsh {

enum class agent_mode {
    socket,         // a running rvagent
    embedded_child, // the command's process runs its own agent (one-shot)
    embedded_relay, // the shell keeps the agent and serves the command's process (interactive)
};

struct shell_settings {
    std::string socket_path;
    agent_mode mode = agent_mode::socket;
    uint32_t vdc = 1;
    bool no_queue = false;
    bool json = false; // every command as with "| json"
};

struct run_result {
    int status = 0;          // the exit status a one-shot rvsh ends with
    bool interrupted = false; // ended by ctrl-c (or SIGTERM/SIGHUP to the shell)
    int shell_signal = 0;    // the signal that asked the shell itself to stop, if any
};

// Installs the shell's own signal handling (once, before the first command).
void runner_init();

// Runs the command line; messages go to standard error.
run_result run_command(const pipeline &line, const shell_settings &settings);

// A signal that arrived while no command ran (drained; 0 when none).
int runner_take_signal();

} // namespace rvsh
