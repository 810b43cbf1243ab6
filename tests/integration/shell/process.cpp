// The tmux session and the text helpers of the shell's tests.
#include "process.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace shtest {
namespace {

// Runs tmux through the shell to drive one interactive program. Each session has a server of its
// own, found by a unique socket name; that name is its only state, and an empty one means the
// start failed. The constructor starts the server, every method is a separate tmux call using the
// name, and the destructor kills the server.
std::string shell_quote(const std::string &s) {
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes, so the string is closed, \' added and
    // the string reopened: it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string capture(const std::string &cmd) {
    std::string out;
    FILE *p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

} // namespace

tmux_session::tmux_session(const std::string &command) {
    static std::atomic<int> seq{0};
    // The process id keeps test programs running at the same time apart, the counter the sessions
    // within one.
    socket = "rvsh-test-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
    // The empty configuration keeps the user's tmux settings out, and the fixed size is what the
    // pager tests count rows by.
    std::string cmd = "tmux -L " + socket + " -f /dev/null new-session -d -x 200 -y 50 " + shell_quote(command);
    if (std::system(cmd.c_str()) != 0) socket.clear();
}

tmux_session::~tmux_session() {
    if (socket.empty()) return;
    std::string cmd = "tmux -L " + socket + " kill-server >/dev/null 2>&1";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
}

void tmux_session::keys(const std::string &k, bool literal) {
    // Without literal, k is a tmux key name such as Tab or C-c.
    std::string cmd = "tmux -L " + socket + " send-keys " + (literal ? "-l " + shell_quote(k) : k);
    [[maybe_unused]] int rc = std::system(cmd.c_str());
}

std::string tmux_session::screen() { return capture("tmux -L " + socket + " capture-pane -p -S -1000 2>/dev/null"); }

bool tmux_session::shows(const std::string &text, std::chrono::seconds timeout) {
    return eventually([&] { return screen().find(text) != std::string::npos; }, timeout);
}

bool tmux_session::alive() { return std::system(("tmux -L " + socket + " has-session 2>/dev/null").c_str()) == 0; }

std::string rvsh_path() { return rig::rvsh_path(); }
std::string stand_in_library() { return STAND_IN_LIBRARY; }
std::string real_library() { return rig::runview_library(); }

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    // Continues after each match, so overlapping ones are not counted: "aa" occurs once in "aaa".
    // The needle must not be empty, or the position would never advance.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
}

} // namespace shtest
