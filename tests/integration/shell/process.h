// Helpers of the shell's tests: the rig's processes (tests/rig) under the names these tests use,
// a tmux session to drive the interactive shell, and the programs and libraries of this build.
#pragma once

#include "rig.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace shtest {

using rig::result;
using rig::run;
using rig::running;
using rig::start;
using rig::temp_dir;
using rig::wait_for;

inline std::string read_file(const std::string &path) { return rig::read_text(path); }

// Polls until pred holds or timeout passes.
inline bool eventually(const std::function<bool()> &pred,
                       std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return rig::wait_until(pred, timeout);
}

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
