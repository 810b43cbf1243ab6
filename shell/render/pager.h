// Output to the operator's terminal, shown by the shell itself: a page at a time with a
// --More-- prompt (space: a page, return: a line, q: stop), or cut to the screen for watch.
// The command's process writes into a pipe; while the pager waits for a key the shell stops
// reading it, so the command waits too.
#pragma once

#include <string>
#include <string_view>
#include <termios.h>

namespace rvsh {

// The session's page length: -1 the terminal's height (the default), 0 no paging, else the
// screen's length in lines ("terminal length N").
void set_terminal_length(int lines);
int terminal_length();

// The terminal's size; 0 when fd is not a terminal.
int terminal_rows(int fd);
int terminal_columns(int fd);

struct pager {
    int out_fd = 1;
    int page = 0;      // lines shown before --More--; 0: never stop
    int max_lines = 0; // lines shown at most, the rest dropped (watch); 0: no limit
    int width = 80;
    int lines = 0;     // lines shown since the last stop
    int col = 0;
    bool waiting = false; // at --More--
    std::string held;     // read from the command, not shown yet
    bool failed = false;  // the terminal could not be written
};

// A pager for out_fd: page lines per page (0: none), lines wrapped at the terminal's width.
void pager_open(pager &p, int out_fd, int page, int max_lines);

// Shows what fits of held text and data; the rest is held, with --More-- shown.
void pager_write(pager &p, std::string_view data);

enum class pager_key { more, quit, ignored };
// A key pressed at --More--; on more, what was held is shown as far as the new budget goes.
pager_key pager_press(pager &p, char key);

// Removes the --More-- prompt when it shows (ctrl-c or q at the prompt).
void pager_clear_prompt(pager &p);

// The terminal in single-key mode (no line editing, no echo; ctrl-c still signals), and back.
struct key_mode {
    int fd = -1;
    bool on = false;
    termios saved{};
};
bool key_mode_enter(key_mode &k, int fd);
void key_mode_leave(key_mode &k);

} // namespace rvsh
