// The shell's own signals: ctrl-c, SIGTERM, SIGHUP, SIGQUIT and SIGCHLD are noted on a pipe that
// the shell's waits poll, rather than acted on where they land.
#pragma once

namespace rvsh {

struct run_result;

// Installs the shell's own signal handling (once, before the first command).
void runner_init();

// A signal that arrived while no command ran (drained; 0 when none).
int runner_take_signal();

// True when a signal had come (drained): res then says so as a command ended by it would (its
// status, and the shell's own ending for SIGTERM and SIGHUP).
bool runner_take_interrupt(run_result &res);

// The pipe the shell's signals are noted on (readable when one came), for waits of the shell's own.
int runner_signal_fd();

// In the command's process: the default actions again, and the pipe closed.
void shell_signals_leave();

} // namespace rvsh
