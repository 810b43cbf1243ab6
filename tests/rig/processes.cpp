// Temporary folders, files, waiting, and the processes a test or a benchmark runs.
#include "rig.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

namespace rig {
namespace {

// The pointers aim into v's own strings, so v must outlive the result and stay unchanged. The
// closing null is how execvp finds the end of the list.
std::vector<char *> c_args(std::vector<std::string> &v) {
    std::vector<char *> out;
    for (std::string &s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// In the child: the environment entries, then argv in place of this process.
[[noreturn]] void exec_child(std::vector<std::string> argv, const std::vector<std::string> &env) {
    // Only the first '=' splits an entry, so "A=b=c" sets A to "b=c".
    for (const std::string &e : env) {
        size_t eq = e.find('=');
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    // argv was taken by value, which gives c_args the writable strings that execvp's char *
    // signature asks for.
    std::vector<char *> args = c_args(argv);
    ::execvp(args[0], args.data());
    // execvp returns only on failure. The message goes to whatever the caller put on descriptor 2,
    // and _exit skips the exit handlers and unflushed buffers copied from the parent.
    std::perror("execvp");
    ::_exit(127);
}

// An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// A name under the temporary folder no other process of this test uses.
std::string private_path(const std::string &kind) {
    // The pid keeps processes apart and the counter keeps calls within one process apart; being
    // atomic, it also serves several threads.
    static std::atomic<int> seq{0};
    return std::filesystem::temp_directory_path().string() + "/rig-" + kind + "-" +
           std::to_string(::getpid()) + "-" + std::to_string(seq++);
}

} // namespace

std::string rvagent_path() {
#ifdef RIG_RVAGENT
    return RIG_RVAGENT;
#else
    return "";
#endif
}

std::string chassis_net_script() {
#ifdef RIG_CHASSIS_NET
    return RIG_CHASSIS_NET;
#else
    return "";
#endif
}

std::string rvsh_path() {
#ifdef RIG_RVSH
    return RIG_RVSH;
#else
    return "";
#endif
}

std::string runview_library() {
#ifdef RIG_RUNVIEW_LIB
    return RIG_RUNVIEW_LIB;
#else
    return "";
#endif
}

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more look after the deadline catches a condition that came true during the last sleep,
    // and means pred is asked at least once even with a zero timeout.
    return pred();
}

temp_dir::temp_dir(const std::string &prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer with its own
    // terminator.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // path stays empty on failure, which tells the destructor that there is nothing to remove.
    if (::mkdtemp(buf.data()) == nullptr) return;
    path = buf.data();
    ::chmod(path.c_str(), 0755);
}

temp_dir::~temp_dir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

result run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
           const std::string &input, std::chrono::seconds timeout) {
    result r;
    int out[2], err[2];
    // Close-on-exec keeps the pipe ends themselves out of executed programs; the copies dup2 makes
    // on 1 and 2 do not carry the flag and stay open.
    if (::pipe2(out, O_CLOEXEC) != 0) return r;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return r;
    }
    // The input goes through a file, so a large one never blocks the test.
    std::string in_path = private_path("in");
    {
        // The inner block closes the stream, and so flushes it, before the fork; the child then
        // opens a complete file.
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
    // Both pipes are drained in one loop, since a child blocked on a full error pipe would never
    // finish its output. End of file on both ends the loop, which can only come because the parent
    // closed its own write ends above.
    while (open_fds > 0) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        // The pid check matters after a failed fork: kill with -1 would signal every process the
        // caller may signal.
        if (left <= 0 && !killed && pid > 0) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        // Past the deadline the wait becomes rounds of 100 ms, which collect what the killed child
        // had already written.
        if (::poll(fds, 2, left > 0 ? left : 100) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // poll skips entries with a negative descriptor, so a finished pipe stays in the array
            // as -1. POLLHUP counts too, because a closed pipe may report it without POLLIN.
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
    for (pollfd &p : fds) {
        if (p.fd >= 0) ::close(p.fd);
    }
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    ::unlink(in_path.c_str());
    r.status = pid > 0 ? decode(status) : -1;
    return r;
}

running start(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    running p;
    // The names are chosen before the fork so that parent and child agree on them; the child
    // creates the files.
    std::string base = private_path("run");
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

int wait_for(running &p, std::chrono::seconds timeout) {
    if (p.pid <= 0) return -1;
    int status = 0;
    // With WNOHANG waitpid gives 0 while the child runs, so the condition holds on the very call
    // that reaps it and fills status.
    bool ended = wait_until([&] { return ::waitpid(p.pid, &status, WNOHANG) == p.pid; }, timeout);
    if (!ended) {
        ::kill(p.pid, SIGKILL);
        ::waitpid(p.pid, &status, 0);
    }
    // Once reaped, the pid may be reused by the system; -1 makes a second wait_for return at once.
    p.pid = -1;
    return decode(status);
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &log, int death_signal) {
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    // No process outlives the test that started it, even one that crashed.
    ::prctl(PR_SET_PDEATHSIG, death_signal);
    // If the parent died between fork and prctl, the death signal would never come. The changed
    // parent pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    // O_APPEND puts each write at the end, so earlier log text is kept. If the open fails, the
    // child keeps the caller's output and error.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
    }
    exec_child(argv, {});
}

namespace {

void *spin(void *) {
    for (std::atomic<unsigned long> n{0};; n.fetch_add(1, std::memory_order_relaxed)) {
    }
    return nullptr;
}

// n children that die with the caller, each running child() (which never returns).
std::vector<pid_t> fork_children(int n, const std::function<void()> &child) {
    std::vector<pid_t> kids;
    pid_t parent = ::getpid();
    for (int i = 0; i < n; ++i) {
        pid_t c = ::fork();
        if (c == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(0); // the caller ended before the signal was armed
            child();
            ::_exit(0);
        }
        if (c < 0) break;
        kids.push_back(c);
    }
    return kids;
}

} // namespace

std::vector<pid_t> start_sleepers(int n) {
    return fork_children(n, [] {
        for (;;) ::pause();
    });
}

void stop_sleepers(const std::vector<pid_t> &kids) {
    // All are signalled before the first wait, so they end side by side. The waits then clear the
    // zombies, which would still be listed in /proc.
    for (pid_t c : kids) ::kill(c, SIGKILL);
    for (pid_t c : kids) ::waitpid(c, nullptr, 0);
}

sleeper_group start_sleeper_group(int n) {
    sleeper_group g;
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0) return g;
    if (::pipe2(up, O_CLOEXEC) != 0) {
        ::close(down[0]);
        ::close(down[1]);
        return g;
    }
    pid_t parent = ::getpid();
    g.helper = ::fork();
    if (g.helper == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(down[0], 0);
        ::dup2(up[1], 1);
        std::string count = std::to_string(n);
        ::execl(RIG_RV_SLEEPERS, RIG_RV_SLEEPERS, count.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(down[0]);
    ::close(up[1]);
    g.to = down[1];
    if (g.helper < 0) {
        ::close(up[0]);
        return g;
    }
    FILE *from = ::fdopen(up[0], "r");
    char line[32];
    while (from != nullptr && std::fgets(line, sizeof line, from) != nullptr && line[0] != '.')
        g.pids.push_back(static_cast<pid_t>(std::strtol(line, nullptr, 10)));
    if (from != nullptr) std::fclose(from);
    return g;
}

void stop_sleeper_group(sleeper_group &g) {
    if (g.to >= 0) ::close(g.to);
    g.to = -1;
    if (g.helper > 0) ::waitpid(g.helper, nullptr, 0);
    g.helper = -1;
    g.pids.clear();
}

std::vector<pid_t> start_busy(int n, int threads) {
    return fork_children(n, [threads] {
        for (int t = 1; t < threads; ++t) {
            pthread_t th;
            if (pthread_create(&th, nullptr, spin, nullptr) != 0) ::_exit(1);
        }
        spin(nullptr);
    });
}

size_t host_process_count() {
    size_t n = 0;
    DIR *d = opendir("/proc");
    if (d == nullptr) return 0;
    while (dirent *e = readdir(d)) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
    closedir(d);
    return n;
}

} // namespace rig
