// Starting, watching and restarting the managed services; each exit goes to the exit log.
#include "supervisor.h"

#include "cores.h"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rva {
namespace {

constexpr auto STOP_GRACE = SERVICE_STOP_GRACE;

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

// How far a child came before it failed to run the service's program; it writes the stage and
// errno to its report pipe and exits 127.
enum start_stage : int32_t {
    STAGE_DEATH_SIGNAL = 1,
    STAGE_SESSION,
    STAGE_SIGNALS,
    STAGE_STDIO,
    STAGE_LIMITS,
    STAGE_WORKDIR,
    STAGE_FIND,
    STAGE_EXEC,
};

struct start_report {
    int32_t stage;
    int32_t error;
};

// argv[0] as the service runs it, found once in the agent (a child does no lookup between fork and
// exec): with a '/', as it stands (a relative one from the working directory); else the first
// executable regular file of that name in an absolute folder of PATH (by default /usr/local/bin,
// /usr/bin, /bin). "" with the errno of the lookup when there is none.
std::string find_program(const std::string &name, int &error) {
    error = 0;
    if (name.empty()) {
        error = ENOENT;
        return "";
    }
    if (name.find('/') != std::string::npos) return name;
    const char *env = std::getenv("PATH");
    std::string dirs = env != nullptr && *env != '\0' ? env : "/usr/local/bin:/usr/bin:/bin";
    error = ENOENT;
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t colon = dirs.find(':', at);
        if (colon == std::string::npos) colon = dirs.size();
        std::string dir = dirs.substr(at, colon - at);
        at = colon + 1;
        if (dir.empty() || dir[0] != '/') continue; // never a folder relative to the agent
        std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (access(path.c_str(), X_OK) == 0) return path;
        error = EACCES;
    }
    return "";
}

std::string start_error_text(const service_run &r, const std::string &dir, start_report rep) {
    const std::string program = r.cfg.argv.empty() ? std::string() : r.cfg.argv[0];
    std::string what;
    switch (rep.stage) {
    case STAGE_DEATH_SIGNAL: what = "cannot set its parent-death signal"; break;
    case STAGE_SESSION: what = "cannot start a session of its own"; break;
    case STAGE_SIGNALS: what = "cannot reset its signals"; break;
    case STAGE_STDIO: what = "cannot set up its standard input and output"; break;
    case STAGE_LIMITS: what = "cannot set its resource limits"; break;
    case STAGE_WORKDIR: what = "cannot enter its working directory " + dir; break;
    case STAGE_FIND: what = "cannot find " + program + " in PATH"; break;
    case STAGE_EXEC: what = "cannot run " + program; break;
    default: what = "cannot start"; break;
    }
    return what + ": " + std::strerror(rep.error);
}

// A descriptor of the agent's that is none of 0, 1, 2, so that the child's dup2 onto the standard
// ones never overwrites another it still needs (the agent may have been started with them closed).
bool above_stdio(int &fd) {
    if (fd < 0 || fd > 2) return fd >= 0;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = moved;
    return fd >= 0;
}

[[noreturn]] void child_fail(int report_fd, int32_t stage, int error) {
    start_report rep{stage, error};
    (void)!write(report_fd, &rep, sizeof rep); // one write below PIPE_BUF: whole or not at all
    _exit(127);
}

// Starts one service; false (with a log line) when it could not be forked. A child that fails
// before its program runs reports why and exits 127: its exit is logged with the reason.
bool spawn(supervisor &s, service_run &r) {
    std::vector<char *> argv;
    for (std::string &a : r.cfg.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string &dir = r.cfg.workdir.empty() ? s.state_dir : r.cfg.workdir;
    int find_error = 0;
    std::string program = find_program(r.cfg.argv.empty() ? std::string() : r.cfg.argv[0], find_error);
    int out_fds[2] = {-1, -1}, report_fds[2] = {-1, -1};
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool ready = pipe2(out_fds, O_CLOEXEC) == 0 && pipe2(report_fds, O_CLOEXEC) == 0;
    for (int *fd : {&null_fd, &out_fds[0], &out_fds[1], &report_fds[0], &report_fds[1]}) {
        ready = above_stdio(*fd) && ready;
    }
    auto close_all = [&] {
        for (int fd : {null_fd, out_fds[0], out_fds[1], report_fds[0], report_fds[1]}) {
            if (fd >= 0) close(fd);
        }
    };
    if (!ready) {
        if (s.log) s.log("cannot start service " + r.cfg.name + ": " + std::strerror(errno));
        close_all();
        return false;
    }
    rlimit as{RLIM_INFINITY, RLIM_INFINITY};
    if (r.cfg.memory_limit_kb != 0) as.rlim_cur = as.rlim_max = r.cfg.memory_limit_kb * 1024;
    rlimit core{0, 0};
    if (r.cfg.core) core.rlim_cur = core.rlim_max = RLIM_INFINITY;
    rlimit files{1024, 1024};
    getrlimit(RLIMIT_NOFILE, &files);
    const int fd_limit = files.rlim_cur > (1u << 20) ? (1 << 20) : static_cast<int>(files.rlim_cur);
    const int rt_min = SIGRTMIN; // the signals below it and above 31 are the C library's own
    // The agent may itself be pid 1 (a PID namespace, a container), so the child compares its
    // parent with the agent's pid rather than with 1.
    pid_t agent_pid = getpid();
    // Every signal blocked across fork: none of the agent's handlers may run in the child before
    // its dispositions are reset.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec, each checked. A service does not
        // outlive the agent that supervises it, even when the agent is killed.
        const int rep = report_fds[1];
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) child_fail(rep, STAGE_DEATH_SIGNAL, errno);
        if (getppid() != agent_pid) _exit(126);
        if (setsid() < 0) child_fail(rep, STAGE_SESSION, errno);
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        for (int sig = 1; sig < _NSIG; ++sig) {
            if (sig == SIGKILL || sig == SIGSTOP) continue;
            if (sigaction(sig, &dfl, nullptr) != 0 && !(errno == EINVAL && sig > 31 && sig < rt_min)) {
                child_fail(rep, STAGE_SIGNALS, errno);
            }
        }
        if (dup2(null_fd, 0) < 0 || dup2(out_fds[1], 1) < 0 || dup2(out_fds[1], 2) < 0) {
            child_fail(rep, STAGE_STDIO, errno);
        }
        close_fds_from_3(rep, fd_limit, true);
        if (r.cfg.memory_limit_kb != 0 && setrlimit(RLIMIT_AS, &as) != 0) {
            child_fail(rep, STAGE_LIMITS, errno);
        }
        // A core limit above the hard one fails; the soft limit still goes as high as allowed.
        if (setrlimit(RLIMIT_CORE, &core) != 0) {
            rlimit hard;
            if (!r.cfg.core || getrlimit(RLIMIT_CORE, &hard) != 0) child_fail(rep, STAGE_LIMITS, errno);
            hard.rlim_cur = hard.rlim_max;
            if (setrlimit(RLIMIT_CORE, &hard) != 0) child_fail(rep, STAGE_LIMITS, errno);
        }
        if (!dir.empty() && chdir(dir.c_str()) != 0) child_fail(rep, STAGE_WORKDIR, errno);
        if (program.empty()) child_fail(rep, STAGE_FIND, find_error);
        sigset_t none;
        sigemptyset(&none);
        if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) child_fail(rep, STAGE_SIGNALS, errno);
        execve(program.c_str(), argv.data(), environ);
        child_fail(rep, STAGE_EXEC, errno);
    }
    int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(out_fds[1]);
    close(report_fds[1]);
    close(null_fd);
    if (pid < 0) {
        close(out_fds[0]);
        close(report_fds[0]);
        if (s.log) s.log("cannot start service " + r.cfg.name + ": fork: " + std::strerror(fork_errno));
        return false;
    }
    fcntl(out_fds[0], F_SETFL, O_NONBLOCK);
    fcntl(report_fds[0], F_SETFL, O_NONBLOCK);
    r.pid = pid;
    r.last_pid = pid;
    r.pidfd = open_pidfd(pid);
    r.out_fd = out_fds[0];
    r.report_fd = report_fds[0];
    r.tail.clear();
    r.started_at = static_cast<int64_t>(std::time(nullptr));
    r.started_mono = steady::now();
    r.waiting = false;
    ++r.start_count;
    if (s.log) s.log("started service " + r.cfg.name + " (pid " + std::to_string(pid) + ")");
    return true;
}

// Why the ended child never ran its program, from its report; "" when it did.
std::string read_start_error(supervisor &s, service_run &r) {
    if (r.report_fd < 0) return "";
    start_report rep{};
    ssize_t n;
    do {
        n = read(r.report_fd, &rep, sizeof rep);
    } while (n < 0 && errno == EINTR);
    close(r.report_fd);
    r.report_fd = -1;
    if (n != static_cast<ssize_t>(sizeof rep)) return "";
    return start_error_text(r, r.cfg.workdir.empty() ? s.state_dir : r.cfg.workdir, rep);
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

// An exit seen under the supervisor's lock, to report after it.
struct finished {
    exit_entry e;
    run_details run;
    bool gave_up = false;  // reached its restart limit
    bool by_request = false; // an operator's stop: no entry, no restart
    std::string core_cwd;  // where the kernel wrote its core, when it dumped one
    int core_signal = 0;
};

// The core of the service's crash, moved from where the kernel wrote it (the service's folder,
// as core_pattern says) to <state>/cores/<log file's name>.<pid>.core, so the next crash does
// not overwrite it; the log file says where it is. Outside the lock, once the entry has its id.
void keep_service_core(supervisor &s, finished &f) {
    exit_entry &e = f.e;
    std::string name = log_file_name(e);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) name.resize(name.size() - 4);
    kept_core k = keep_core(read_core_pattern(), f.core_cwd, e.pid, f.core_signal, f.run.started_at,
                            name + "." + std::to_string(e.pid) + ".core", s.cores_dir, s.core_budget_bytes);
    e.core_path = k.path;
    e.core_note = k.note;
    if (s.log && !k.path.empty()) s.log("service " + e.name + " dumped core: " + k.path);
}

// The service ended with status: its exit-log entry to report, and its restart by policy.
finished ended(supervisor &s, service_run &r, int status) {
    if (r.out_fd >= 0) {
        drain(r, s.tail_bytes);
        close(r.out_fd);
        r.out_fd = -1;
    }
    if (r.pidfd >= 0) close(r.pidfd);
    r.pidfd = -1;
    finished f;
    exit_entry &e = f.e;
    e.id = 0;
    e.pid = r.pid;
    e.time = static_cast<int64_t>(std::time(nullptr));
    e.vdc = r.cfg.vdc;
    e.wait_status = status;
    e.normal = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    e.core = WIFSIGNALED(status) && WCOREDUMP(status);
    e.stack = WIFSIGNALED(status) && fatal_signal(WTERMSIG(status));
    e.name = r.cfg.name;
    f.run.start_count = r.start_count;
    f.run.started_at = r.started_at;
    f.run.tail = std::move(r.tail);
    r.tail.clear();
    f.run.start_error = read_start_error(s, r);
    if (e.core) {
        f.core_cwd = r.cfg.workdir.empty() ? s.state_dir : r.cfg.workdir;
        f.core_signal = WTERMSIG(status);
    }
    r.pid = 0;
    r.has_exit = true;
    r.exit_by_request = r.stop_requested;
    r.exit_pid = e.pid;
    r.exit_status = status;
    r.exit_time = e.time;
    if (r.stop_requested) {
        r.stop_requested = false;
        r.stopped = true;
        r.failed = false;
        r.waiting = false;
        f.by_request = true;
        return f;
    }
    bool again = r.cfg.restart == RESTART_ALWAYS || (r.cfg.restart == RESTART_ON_FAILURE && !e.normal);
    if (again && r.cfg.max_restarts != 0 && r.restarts >= r.cfg.max_restarts) {
        again = false;
        f.gave_up = true;
    }
    if (again) {
        r.waiting = true;
        r.restart_at = steady::now() + std::chrono::milliseconds(r.cfg.restart_delay_ms);
    } else {
        r.failed = !e.normal;
    }
    return f;
}

// Outside the lock: the entry's id, its log file, the entry stored, and only then the line that
// reports it.
void report(supervisor &s, finished &f) {
    exit_entry &e = f.e;
    if (f.by_request) {
        if (s.log) s.log("service " + e.name + " (pid " + std::to_string(e.pid) + ") stopped by request: " +
                         wait_status_text(e.wait_status));
        return;
    }
    e.id = s.next_id ? s.next_id() : 0;
    if (e.core && !f.core_cwd.empty()) keep_service_core(s, f);
    if (s.folder != nullptr && s.folder->fd >= 0) {
        e.path = log_file_path(s.folder->path, e);
        if (!write_log_file(*s.folder, e, f.run)) {
            if (s.log) s.log("cannot write " + e.path + ": " + std::strerror(errno));
            e.path.clear();
        }
    }
    std::string line = "service " + e.name + " (pid " + std::to_string(e.pid) + ") ended: " +
                       wait_status_text(e.wait_status);
    if (!f.run.start_error.empty()) line += " (" + f.run.start_error + ")";
    line += "; exit-log entry " + entry_text(e);
    std::string name = e.name;
    if (s.on_exit) s.on_exit(std::move(e));
    if (s.log) s.log(line);
    if (s.log && f.gave_up) s.log("service " + name + " reached its restart limit");
}

// Reaps the service when it has ended.
void check_exit(supervisor &s, service_run &r, std::vector<finished> &done) {
    if (r.pid == 0) return;
    int status = 0;
    pid_t got = waitpid(r.pid, &status, WNOHANG);
    if (got == r.pid) done.push_back(ended(s, r, status));
}

void watch(supervisor &s) {
    std::unique_lock<std::mutex> lock(s.m);
    std::vector<finished> done;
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
        for (service_run &r : s.runs) {
            if (s.stop) break;
            check_exit(s, r, done);
        }
        if (!done.empty()) s.ended.notify_all(); // an operator's stop waits for its service
        if (!done.empty()) {
            lock.unlock();
            for (finished &f : done) report(s, f);
            done.clear();
            lock.lock();
        }
        now = steady::now();
        bool asked = false;
        for (service_run &r : s.runs) {
            if (s.stop) break;
            if (r.start_requested) {
                // An operator's start, forked here: a service's parent-death signal comes when
                // the thread that forked it ends, and this thread lasts as long as the services.
                r.start_requested = false;
                r.start_failed = !spawn(s, r);
                asked = true;
            } else if (r.waiting && now >= r.restart_at) {
                ++r.restarts;
                if (!spawn(s, r)) r.restart_at = now + std::chrono::seconds(1);
            }
        }
        if (asked) s.ended.notify_all();
    }
}

} // namespace

void close_fds_from_3(int keep, int limit, bool use_close_range) {
#ifdef SYS_close_range
    if (use_close_range) {
        unsigned first = 3;
        bool ok = true;
        if (keep >= 3) {
            if (keep > 3) ok = syscall(SYS_close_range, first, static_cast<unsigned>(keep - 1), 0u) == 0;
            first = static_cast<unsigned>(keep + 1);
        }
        if (ok && syscall(SYS_close_range, first, ~0u, 0u) == 0) return;
        // A kernel without it (ENOSYS) or refusing it: one by one below.
    }
#else
    (void)use_close_range;
#endif
    for (int fd = 3; fd < limit; ++fd) {
        if (fd != keep) close(fd);
    }
}

bool supervisor_start(supervisor &s, const config &cfg, const std::string &state_dir,
                      std::string &err) {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.running) return true;
    s.state_dir = state_dir;
    s.tail_bytes = cfg.log_tail_bytes;
    s.cores_dir = state_dir + "/cores";
    s.core_budget_bytes = static_cast<uint64_t>(cfg.core_budget_mb) * 1024 * 1024;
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
    s.ended.notify_all(); // an operator's control that waits gives up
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
        for (int *fd : {&r.out_fd, &r.pidfd, &r.report_fd}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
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
