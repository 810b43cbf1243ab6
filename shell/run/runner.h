// Running one command: the handler runs in a process of its own, so that ctrl-c can end it
// wherever it blocks (a sleep, an exchange, a command it started) and a fault in it ends only
// that process. The shell waits, relays the embedded agent's exchanges when it keeps the agent,
// and reports how the command ended.
#pragma once

#include "render/pager.h"
#include "grammar/parse.h"
#include "run/shell_signals.h"

#include <poll.h>

#include <cstdint>
#include <string>

namespace rvsh {

enum class agent_mode {
    socket,         // a running rvagent
    embedded_child, // the command's process runs its own agent (one-shot)
    embedded_relay, // the shell keeps the agent and serves the command's process (interactive)
};

// The rows one command's listings may hold unless --max-rows says otherwise: more than any host
// lists, and a bound on what an endless listing (a module's that never ends) makes the command hold.
constexpr uint32_t DEFAULT_MAX_ROWS = 1000000;

struct shell_settings {
    std::string socket_path;
    agent_mode mode = agent_mode::socket;
    uint32_t vdc = 1;
    bool no_queue = false;
    bool json = false; // every command as with "| json"
    int deadline_ms = 0; // each exchange's deadline; 0: the platform's default
    uint32_t max_rows = DEFAULT_MAX_ROWS; // the rows one command's listings may hold
};

struct run_result {
    int status = 0;          // the exit status a one-shot rvsh ends with
    bool interrupted = false; // ended by ctrl-c (or SIGTERM/SIGHUP to the shell)
    bool quit = false;       // ended by q at --More-- or in watch (status 0)
    int shell_signal = 0;    // the signal that asked the shell itself to stop, if any
};

// The exit status of a command whose exchanges failed on the way ("% output incomplete").
constexpr int INCOMPLETE_STATUS = 3;

// Runs the command line; messages go to standard error. A ctrl-c that came while the line was
// parsed ends it before it starts.
run_result run_command(const pipeline &line, const shell_settings &settings);

// How a command's output reaches the operator.
struct output_plan {
    bool through_shell = false;  // the shell shows it (a terminal): paged, or cut to the screen
    int page = 0;                // lines before --More--; 0: never stop
    int max_lines = 0;           // watch: the lines of one screen; 0: no limit
    bool keys_always = false;    // watch: q ends it at any time
    bool note_in_output = false; // a pass's time goes with the output (a terminal), else stderr
};

// The plan for a command: paged when standard input and output are terminals, the session's
// terminal length is not 0 and "| no-more" is not given.
output_plan plan_output(const pipeline &line);

// One run of the command with that plan; keys holds the terminal's single-key mode.
run_result run_pass(const pipeline &line, const shell_settings &settings, const output_plan &plan, key_mode &keys);

// "| watch S": the command again every S seconds, on a terminal in place (the screen cleared,
// one screen of output), until ctrl-c or q.
run_result run_watch(const pipeline &line, const shell_settings &settings);

// The wait's poll, replaceable by tests (to make it fail); null restores poll(2).
using poll_fn = int (*)(pollfd *fds, nfds_t nfds, int timeout);
void runner_set_poll(poll_fn fn);

} // namespace rvsh
