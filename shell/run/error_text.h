// The shell's own messages on standard error: what they quote (a command line's word, an
// agent's reason, a path) may hold anything, so a terminal is shown its control characters
// as '?', as the command output shows them.
#pragma once

namespace rvsh {

// printf into standard error, each line of the text made printable.
void print_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace rvsh
