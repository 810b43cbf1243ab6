// Starting, watching and restarting the managed services; each exit goes to the exit log.
#include "supervisor.h"

#include "cores.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rva {
namespace {

constexpr auto STOP_GRACE = std::chrono::seconds(5);

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

bool fatal_signal(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGABRT ||
           sig == SIGSYS || sig == SIGTRAP;
}

// Starts one service; false when fork failed.
bool spawn(supervisor &s, service_run &r) {
    std::vector<char *> argv;
    for (std::string &a : r.cfg.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string &dir = r.cfg.workdir.empty() ? s.state_dir : r.cfg.workdir;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit as{RLIM_INFINITY, RLIM_INFINITY};
    if (r.cfg.memory_limit_kb != 0) as.rlim_cur = as.rlim_max = r.cfg.memory_limit_kb * 1024;
    rlimit core{0, 0};
    if (r.cfg.core) core.rlim_cur = core.rlim_max = RLIM_INFINITY;
    // The agent may itself be pid 1 (a PID namespace, a container), so the child compares its
    // parent with the agent's pid rather than with 1.
    pid_t agent_pid = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        if (null_fd >= 0) close(null_fd);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec. A service does not outlive the
        // agent that supervises it, even when the agent is killed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != agent_pid) _exit(126);
        setsid();
        if (null_fd >= 0) dup2(null_fd, 0);
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD}) sigaction(sig, &dfl, nullptr);
        if (r.cfg.memory_limit_kb != 0) setrlimit(RLIMIT_AS, &as);
        // A core limit above the hard one fails; the soft limit still goes as high as allowed.
        if (setrlimit(RLIMIT_CORE, &core) != 0 && r.cfg.core) {
            rlimit hard;
            getrlimit(RLIMIT_CORE, &hard);
            hard.rlim_cur = hard.rlim_max;
            setrlimit(RLIMIT_CORE, &hard);
        }
        if (!dir.empty() && chdir(dir.c_str()) != 0) {
            const char msg[] = "rvagent: cannot enter the working directory\n";
            (void)!write(2, msg, sizeof msg - 1);
            _exit(126);
        }
        execvp(argv[0], argv.data());
        const char msg[] = "rvagent: cannot run the service's command\n";
        (void)!write(2, msg, sizeof msg - 1);
        _exit(127);
    }
    close(pipe_fds[1]);
    if (null_fd >= 0) close(null_fd);
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    r.pid = pid;
    r.last_pid = pid;
    r.pidfd = open_pidfd(pid);
    r.out_fd = pipe_fds[0];
    r.tail.clear();
    r.started_at = static_cast<int64_t>(std::time(nullptr));
    r.waiting = false;
    ++r.start_count;
    if (s.log) s.log("started service " + r.cfg.name + " (pid " + std::to_string(pid) + ")");
    return true;
}

void keep_tail(service_run &r, const char *data, size_t n, size_t max) {
    r.tail.append(data, n);
    if (r.tail.size() > max) r.tail.erase(0, r.tail.size() - max);
}

// Reads what the service wrote; false at the end of its output.
bool drain(service_run &r, size_t max) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(r.out_fd, buf, sizeof buf);
        if (n > 0) {
            keep_tail(r, buf, static_cast<size_t>(n), max);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

// The core of the service's crash, moved from where the kernel wrote it (the service's folder,
// as core_pattern says) to <state>/cores/<log file's name>.<pid>.core, so the next crash does
// not overwrite it; the log file says where it is.
void keep_service_core(supervisor &s, const service_run &r, exit_entry &e, int sig) {
    const std::string &cwd = r.cfg.workdir.empty() ? s.state_dir : r.cfg.workdir;
    std::string name = e.path.substr(e.path.rfind('/') + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) name.resize(name.size() - 4);
    kept_core k = keep_core(read_core_pattern(), cwd, r.pid, sig, r.started_at,
                            name + "." + std::to_string(r.pid) + ".core", s.cores_dir, s.core_budget_bytes);
    e.core_path = k.path;
    e.core_note = k.note;
    if (s.log && !k.path.empty()) s.log("service " + r.cfg.name + " dumped core: " + k.path);
}

// The service ended with status: its exit-log entry, then its restart by policy.
void ended(supervisor &s, service_run &r, int status) {
    if (r.out_fd >= 0) {
        drain(r, s.tail_bytes);
        close(r.out_fd);
        r.out_fd = -1;
    }
    if (r.pidfd >= 0) close(r.pidfd);
    r.pidfd = -1;
    exit_entry e;
    e.id = s.next_id ? s.next_id() : 0;
    e.pid = r.pid;
    e.time = static_cast<int64_t>(std::time(nullptr));
    e.vdc = r.cfg.vdc;
    e.wait_status = status;
    e.normal = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    e.core = WIFSIGNALED(status) && WCOREDUMP(status);
    e.stack = WIFSIGNALED(status) && fatal_signal(WTERMSIG(status));
    e.name = r.cfg.name;
    e.path = log_file_path(s.log_dir, e);
    if (e.core) keep_service_core(s, r, e, WTERMSIG(status));
    write_log_file(e, r.start_count, r.started_at, r.tail);
    if (s.log) s.log("service " + r.cfg.name + " (pid " + std::to_string(r.pid) + ") ended: " + wait_status_text(status));
    r.pid = 0;
    bool again = r.cfg.restart == RESTART_ALWAYS || (r.cfg.restart == RESTART_ON_FAILURE && !e.normal);
    if (again && r.cfg.max_restarts != 0 && r.restarts >= r.cfg.max_restarts) {
        again = false;
        if (s.log) s.log("service " + r.cfg.name + " reached its restart limit");
    }
    if (again) {
        r.waiting = true;
        r.restart_at = steady::now() + std::chrono::milliseconds(r.cfg.restart_delay_ms);
    } else {
        r.failed = !e.normal;
    }
    if (s.on_exit) s.on_exit(std::move(e));
}

// Reaps the service when it has ended.
void check_exit(supervisor &s, service_run &r) {
    if (r.pid == 0) return;
    int status = 0;
    pid_t got = waitpid(r.pid, &status, WNOHANG);
    if (got == r.pid) ended(s, r, status);
}

void watch(supervisor &s) {
    std::unique_lock<std::mutex> lock(s.m);
    while (!s.stop) {
        std::vector<pollfd> fds{{s.wake_fd, POLLIN, 0}};
        std::vector<size_t> owner{SIZE_MAX};
        int timeout = 1000;
        steady::time_point now = steady::now();
        for (size_t i = 0; i < s.runs.size(); ++i) {
            service_run &r = s.runs[i];
            if (r.out_fd >= 0) {
                fds.push_back({r.out_fd, POLLIN, 0});
                owner.push_back(i);
            }
            if (r.pidfd >= 0) {
                fds.push_back({r.pidfd, POLLIN, 0});
                owner.push_back(i);
            } else if (r.pid != 0) {
                timeout = timeout > 200 ? 200 : timeout; // no pidfd: look again soon
            }
            if (r.waiting) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.restart_at - now).count();
                int wait = ms < 0 ? 0 : static_cast<int>(ms);
                timeout = wait < timeout ? wait : timeout;
            }
        }
        lock.unlock();
        int ready = poll(fds.data(), fds.size(), timeout);
        lock.lock();
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            uint64_t v;
            (void)!read(s.wake_fd, &v, sizeof v);
        }
        for (size_t k = 1; ready > 0 && k < fds.size(); ++k) {
            service_run &r = s.runs[owner[k]];
            if (fds[k].revents == 0) continue;
            if (fds[k].fd == r.out_fd && !drain(r, s.tail_bytes)) {
                close(r.out_fd); // end of its output; the exit comes through the pidfd
                r.out_fd = -1;
            }
        }
        now = steady::now();
        for (service_run &r : s.runs) {
            if (s.stop) break;
            check_exit(s, r);
            if (r.waiting && now >= r.restart_at) {
                ++r.restarts;
                if (!spawn(s, r)) r.restart_at = now + std::chrono::seconds(1);
            }
        }
    }
}

} // namespace

bool supervisor_start(supervisor &s, const config &cfg, const std::string &state_dir,
                      std::string &err) {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.running) return true;
    s.state_dir = state_dir;
    s.log_dir = state_dir + "/logs";
    s.tail_bytes = cfg.log_tail_bytes;
    s.cores_dir = state_dir + "/cores";
    s.core_budget_bytes = static_cast<uint64_t>(cfg.core_budget_mb) * 1024 * 1024;
    if (!cfg.services.empty() && mkdir(s.log_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        err = s.log_dir + ": " + std::strerror(errno);
        return false;
    }
    s.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wake_fd < 0) {
        err = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    s.runs.clear();
    for (const service_config &c : cfg.services) {
        service_run r;
        r.cfg = c;
        s.runs.push_back(std::move(r));
    }
    for (service_run &r : s.runs) {
        if (!spawn(s, r)) {
            r.waiting = true;
            r.restart_at = steady::now() + std::chrono::seconds(1);
        }
    }
    s.stop = false;
    s.running = true;
    s.th = std::thread([&s] { watch(s); });
    return true;
}

void supervisor_stop(supervisor &s) {
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (!s.running) return;
        s.stop = true;
        uint64_t one = 1;
        (void)!write(s.wake_fd, &one, sizeof one);
    }
    s.th.join();
    std::lock_guard<std::mutex> lock(s.m);
    // The agent's own stop is no exit of the service's: it makes no log entry.
    for (service_run &r : s.runs) {
        if (r.pid != 0) kill(-r.pid, SIGTERM);
    }
    steady::time_point give_up = steady::now() + STOP_GRACE;
    for (service_run &r : s.runs) {
        while (r.pid != 0) {
            int status;
            if (waitpid(r.pid, &status, WNOHANG) == r.pid) break;
            if (steady::now() >= give_up) {
                kill(-r.pid, SIGKILL);
                waitpid(r.pid, &status, 0);
                break;
            }
            usleep(10000);
        }
        r.pid = 0;
        if (r.out_fd >= 0) close(r.out_fd);
        if (r.pidfd >= 0) close(r.pidfd);
        r.out_fd = r.pidfd = -1;
    }
    close(s.wake_fd);
    s.wake_fd = -1;
    s.running = false;
}

std::vector<service_view> supervisor_view(supervisor &s) {
    std::lock_guard<std::mutex> lock(s.m);
    std::vector<service_view> out;
    out.reserve(s.runs.size());
    for (const service_run &r : s.runs) {
        out.push_back({r.cfg.name, r.pid, r.last_pid, r.cfg.vdc, r.cfg.type, r.start_count,
                       r.cfg.uuid, r.failed, r.cfg.memory_limit_kb});
    }
    return out;
}

} // namespace rva
