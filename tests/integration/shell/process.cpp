// Process and tmux helpers of the shell's tests.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace shtest {
namespace {

std::vector<char *> c_args(std::vector<std::string> &v) {
    std::vector<char *> out;
    for (std::string &s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

[[noreturn]] void exec_child(std::vector<std::string> argv, const std::vector<std::string> &env) {
    for (const std::string &e : env) {
        size_t eq = e.find('=');
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::vector<char *> args = c_args(argv);
    ::execv(args[0], args.data());
    std::perror("execv");
    ::_exit(127);
}

int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

std::string shell_quote(const std::string &s) {
    std::string out = "'";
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

result run(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &input,
           std::chrono::seconds timeout) {
    result r;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
    // The input goes through a file, so a large one never blocks the test.
    std::string in_path = std::filesystem::temp_directory_path().string() + "/rvsh-in-" + std::to_string(::getpid()) +
                          "-" + std::to_string(reinterpret_cast<uintptr_t>(&r));
    {
        std::ofstream f(in_path, std::ios::binary);
        f << input;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        int in = ::open(in_path.c_str(), O_RDONLY);
        ::dup2(in, 0);
        exec_child(argv, env);
    }
    ::close(out[1]);
    ::close(err[1]);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    bool killed = false;
    while (open_fds > 0) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        if (::poll(fds, 2, left > 0 ? left : 100) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            char buf[65536];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::unlink(in_path.c_str());
    r.status = decode(status);
    return r;
}

running start(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    static std::atomic<int> seq{0};
    running p;
    std::string base = std::filesystem::temp_directory_path().string() + "/rvsh-run-" + std::to_string(::getpid()) + "-" +
                       std::to_string(seq++);
    p.out_path = base + ".out";
    p.err_path = base + ".err";
    p.pid = ::fork();
    if (p.pid == 0) {
        int o = ::open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::dup2(devnull, 0);
        exec_child(argv, env);
    }
    return p;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int wait_for(running &p, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(p.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(p.pid, SIGKILL);
            ::waitpid(p.pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    p.pid = -1;
    return decode(status);
}

bool eventually(const std::function<bool()> &pred, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

temp_dir::temp_dir() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/rvsh-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) path = buf.data();
}

temp_dir::~temp_dir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

tmux_session::tmux_session(const std::string &command) {
    static std::atomic<int> seq{0};
    socket = "rvsh-test-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
    std::string cmd = "tmux -L " + socket + " -f /dev/null new-session -d -x 200 -y 50 " + shell_quote(command);
    if (std::system(cmd.c_str()) != 0) socket.clear();
}

tmux_session::~tmux_session() {
    if (socket.empty()) return;
    std::string cmd = "tmux -L " + socket + " kill-server >/dev/null 2>&1";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
}

void tmux_session::keys(const std::string &k, bool literal) {
    std::string cmd = "tmux -L " + socket + " send-keys " + (literal ? "-l " + shell_quote(k) : k);
    [[maybe_unused]] int rc = std::system(cmd.c_str());
}

std::string tmux_session::screen() { return capture("tmux -L " + socket + " capture-pane -p -S -1000 2>/dev/null"); }

bool tmux_session::shows(const std::string &text, std::chrono::seconds timeout) {
    return eventually([&] { return screen().find(text) != std::string::npos; }, timeout);
}

bool tmux_session::alive() { return std::system(("tmux -L " + socket + " has-session 2>/dev/null").c_str()) == 0; }

std::string rvsh_path() { return RVSH_PATH; }
std::string stand_in_library() { return STAND_IN_LIBRARY; }
std::string real_library() { return REAL_LIBRARY; }

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
}

} // namespace shtest
