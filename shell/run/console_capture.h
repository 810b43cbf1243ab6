// The handler's console inside the command's process: its standard output (printf, puts, and
// what a program it runs through system() writes) goes into a pipe that this process reads
// itself, so that the console text goes through the same filters as the output channel's,
// in the order the handler wrote both.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace rvsh {

using console_feed = void (*)(void *user, std::string_view text);

struct console_capture {
    int read_fd = -1;
    int stop_fd[2] = {-1, -1};
    std::mutex *lock = nullptr; // held while feeding
    console_feed feed = nullptr;
    void *user = nullptr;
    std::thread pump; // feeds what arrives between two sends, so the pipe never fills up
};

// Makes standard output (fd 1 and stdout, line-buffered) the write end of the pipe p and starts
// the pump on its read end. The shell keeps a copy of the read end, to show what a command that
// crashed wrote last. false with a message.
bool console_capture_start(console_capture &c, const int p[2], std::mutex &lock, console_feed feed, void *user,
                           std::string &err);

// In the shell, after the command's process ended by a signal: what was left in the console
// pipe, printable, for standard output.
std::string console_leftover(int read_fd);

// Feeds what is in the pipe now. The caller holds c.lock.
void console_capture_drain(console_capture &c);

// Flushes stdout, stops the pump and feeds the rest of what was written.
void console_capture_stop(console_capture &c);

} // namespace rvsh
