// The interactive shell: line editing, history, '?' help, tab completion; and the same loop
// without editing for commands read from a pipe or a file.
#pragma once

#include "run/runner.h"

namespace rvsh {

// Reads and runs commands until "exit", end of input, or SIGTERM/SIGHUP. Returns the status of
// the last command.
int interactive_loop(const shell_settings &settings);

// Runs one command line as typed; the status, 2 for a bad line (its message after prefix on
// standard error), 0 for '?' help.
run_result run_line(const std::string &text, const shell_settings &settings, const char *prefix);

} // namespace rvsh
