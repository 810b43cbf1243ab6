// Running rvsh (and other programs) from the shell's tests: output captured, with a deadline;
// and a tmux session to drive the interactive shell.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace shtest {

struct result {
    int status = -1;   // exit status, or 128 + signal
    std::string out;   // standard output
    std::string err;   // standard error
};

// Runs argv with extra environment entries ("NAME=value") and input on its standard input;
// kills it after timeout.
result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
           const std::string &input = std::string(), std::chrono::seconds timeout = std::chrono::seconds(60));

// A process left running: its output goes to files read on demand.
struct running {
    pid_t pid = -1;
    std::string out_path;
    std::string err_path;
};
running start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
std::string read_file(const std::string &path);
// Waits for the process to end (killing it after timeout); returns its status.
int wait_for(running &p, std::chrono::seconds timeout = std::chrono::seconds(60));

// Polls until pred holds or timeout passes.
bool eventually(const std::function<bool()> &pred, std::chrono::seconds timeout = std::chrono::seconds(30));

// A fresh directory under the build's temporary area, removed by the destructor.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
};

// A tmux server of its own (tmux -L <unique name>) running one command in a 200x50 window.
struct tmux_session {
    std::string socket;
    explicit tmux_session(const std::string &command);
    ~tmux_session();
    tmux_session(const tmux_session &) = delete;
    tmux_session &operator=(const tmux_session &) = delete;
    void keys(const std::string &keys, bool literal = false); // send-keys [-l]
    std::string screen();                                      // capture-pane, with history
    bool shows(const std::string &text, std::chrono::seconds timeout = std::chrono::seconds(30));
    bool alive();
};

// The shell and the libraries of this build (paths from the build system).
std::string rvsh_path();
std::string stand_in_library();
std::string real_library();

// Lines of text; the number of occurrences of needle.
std::vector<std::string> lines(const std::string &text);
size_t count_of(const std::string &text, const std::string &needle);

} // namespace shtest
