// The command's process: the handler runs there, its output rendered as it comes, and tells the
// shell afterwards what its exchanges met (fault_report.h).
#pragma once

#include "run/library.h"
#include "run/runner.h"

namespace rvsh {

// The command's end of the pipes the shell made for it.
struct child_fds {
    int relay = -1;  // the embedded agent's relay, or -1
    int out = -1;    // the rendered output: a pipe the shell shows, or -1 for standard output
    bool note_in_output = false; // pass times in the output (a terminal) rather than on stderr
    int report = -1; // the fault report
    int console[2] = {-1, -1}; // the console pipe
};

// The command's process after fork: its own process group (so that ending it ends whatever it
// started), the default signal actions, its link to the agent, its console captured, its
// context, the handler; then the fault report, and _exit with the command's exit status.
[[noreturn]] void command_process(const pipeline &line, const shell_settings &settings, handler_fn handler,
                                  child_fds fds);

} // namespace rvsh
