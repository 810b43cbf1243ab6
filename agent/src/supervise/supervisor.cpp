// Starting, watching and restarting the managed services; each exit goes to the exit log.
#include "supervisor.h"

#include "cores.h"
#include "service_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rva {
namespace {

constexpr auto STOP_GRACE = SERVICE_STOP_GRACE;
// A keeper says the service's pid as soon as it has forked it.
constexpr auto KEEPER_START_WAIT = std::chrono::seconds(5);
constexpr const char *KEEPER_NAME = "rvagent-keeper";
// A service's output is read at most DRAIN_BUDGET bytes a wake-up; one that had more waits
// DRAIN_PAUSE for the next read, so a service writing without pause (16 MiB/s and more) is
// read at that pace, and waits on its full pipe meanwhile, instead of taking a core of the
// agent's for a tail of a few KiB.
constexpr size_t DRAIN_BUDGET = 64 * 1024;
constexpr auto DRAIN_PAUSE = std::chrono::milliseconds(4);

bool fatal_signal(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGABRT ||
           sig == SIGSYS || sig == SIGTRAP;
}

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

std::string start_error_text(const service_run &r, const std::string &dir, const std::string &keeper) {
    const std::string program = r.cfg.argv.empty() ? std::string() : r.cfg.argv[0];
    std::string what;
    switch (r.start_stage) {
    case STAGE_DEATH_SIGNAL: what = "cannot set its parent-death signal"; break;
    case STAGE_SESSION: what = "cannot start a session of its own"; break;
    case STAGE_SIGNALS: what = "cannot reset its signals"; break;
    case STAGE_STDIO: what = "cannot set up its standard input and output"; break;
    case STAGE_LIMITS: what = "cannot set its resource limits"; break;
    case STAGE_WORKDIR: what = "cannot enter its working directory " + dir; break;
    case STAGE_FIND: what = "cannot find " + program + " in PATH"; break;
    case STAGE_EXEC: what = "cannot run " + program; break;
    case STAGE_KEEPER: what = "cannot run the service keeper " + keeper; break;
    case STAGE_FORK: what = "its keeper cannot fork"; break;
    default: what = "cannot start"; break;
    }
    return what + ": " + std::strerror(r.start_errno);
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
    keeper_send(report_fd, KEEPER_START_FAILED, stage, error);
    _exit(127);
}

// What the keeper said. Its messages are written whole, so a read of whole messages never
// splits one.
void take_messages(service_run &r, const keeper_message *m, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        switch (m[i].kind) {
        case KEEPER_STARTED: r.pid = m[i].a; break;
        case KEEPER_START_FAILED:
            r.start_stage = m[i].a;
            r.start_errno = m[i].b;
            break;
        case KEEPER_EXITED:
            r.exit_known = true;
            r.keeper_status = m[i].a;
            break;
        default: break;
        }
    }
}

// Reads the keeper's messages into buf (whole ones); the count, or -1 at the end of them.
ssize_t read_messages(int fd, keeper_message *buf, size_t max) {
    for (;;) {
        ssize_t n = read(fd, buf, max * sizeof *buf);
        if (n > 0) return n / static_cast<ssize_t>(sizeof *buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return 0;
        return -1;
    }
}

// Waits (a moment: the keeper forks at once) for the keeper to say the service's pid, or to end
// without one (it could not start it).
void await_start(service_run &r) {
    auto deadline = steady::now() + KEEPER_START_WAIT;
    while (r.pid == 0 && !r.keeper_gone) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0) break;
        pollfd p{r.report_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
        keeper_message m[8];
        ssize_t n = read_messages(r.report_fd, m, 8);
        if (n < 0) r.keeper_gone = true;
        else take_messages(r, m, static_cast<size_t>(n));
    }
}

// Starts one service through its keeper; false (with a log line) when it could not be forked.
// A start that fails before the program runs is reported by the keeper (or the child that
// would have become it) with its reason and ends with exit status 127: its exit is logged with
// the reason.
bool spawn(supervisor &s, service_run &r) {
    const std::string &dir = r.cfg.workdir.empty() ? s.state_dir : r.cfg.workdir;
    int find_error = 0;
    std::string program = find_program(r.cfg.argv.empty() ? std::string() : r.cfg.argv[0], find_error);
    // The keeper's command line, made before fork: the child only moves descriptors and execs.
    std::vector<std::string> args = {s.keeper_path, "--service", r.cfg.name, "--workdir", dir};
    if (r.cfg.memory_limit_kb != 0) args.insert(args.end(), {"--as-limit", std::to_string(r.cfg.memory_limit_kb * 1024)});
    if (r.cfg.core) args.emplace_back("--core");
    if (program.empty()) args.insert(args.end(), {"--find-error", std::to_string(find_error)});
    args.emplace_back("--");
    args.push_back(program);
    args.insert(args.end(), r.cfg.argv.begin(), r.cfg.argv.end());
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_fds[2] = {-1, -1}, report_fds[2] = {-1, -1}, life_fds[2] = {-1, -1};
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool ready = pipe2(out_fds, O_CLOEXEC) == 0 && pipe2(report_fds, O_CLOEXEC) == 0 &&
                 pipe2(life_fds, O_CLOEXEC) == 0;
    for (int *fd : {&null_fd, &out_fds[0], &out_fds[1], &report_fds[0], &report_fds[1], &life_fds[0], &life_fds[1]}) {
        ready = above_stdio(*fd) && ready;
    }
    auto close_all = [&] {
        for (int fd : {null_fd, out_fds[0], out_fds[1], report_fds[0], report_fds[1], life_fds[0], life_fds[1]}) {
            if (fd >= 0) close(fd);
        }
    };
    if (!ready) {
        if (s.log) s.log("cannot start service " + r.cfg.name + ": " + std::strerror(errno));
        close_all();
        return false;
    }
    rlimit files{1024, 1024};
    getrlimit(RLIMIT_NOFILE, &files);
    const int fd_limit = files.rlim_cur > (1u << 20) ? (1 << 20) : static_cast<int>(files.rlim_cur);
    const int rt_min = SIGRTMIN; // the signals below it and above 31 are the C library's own
    // What the keeper gets as 0 to 5 (keeper.h).
    const int sources[KEEPER_FIRST_FREE_FD] = {null_fd, out_fds[1], out_fds[1], life_fds[0], report_fds[1], s.tree_lock_fd};
    const int first_free = s.tree_lock_fd >= 0 ? KEEPER_FIRST_FREE_FD : KEEPER_LOCK_FD;
    // Every signal blocked across fork: none of the agent's handlers may run in the child before
    // its dispositions are reset.
    // A cgroup of this start's own, where the agent may make one: the whole tree ends with it.
    std::string cgroup;
    int cgroup_fd = -1;
    service_cgroup_make(r.cfg.name, cgroup, cgroup_fd);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool in_cgroup = false;
    pid_t pid = fork_into(cgroup_fd, in_cgroup);
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec, each checked.
        int rep = report_fds[1];
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        for (int sig = 1; sig < _NSIG; ++sig) {
            if (sig == SIGKILL || sig == SIGSTOP) continue;
            if (sigaction(sig, &dfl, nullptr) != 0 && !(errno == EINVAL && sig > 31 && sig < rt_min)) {
                child_fail(rep, STAGE_SIGNALS, errno);
            }
        }
        // A session of its own: neither the terminal's signals nor the agent's group reach it.
        if (setsid() < 0) child_fail(rep, STAGE_SESSION, errno);
        // Each source first above every target, so that no dup2 overwrites one still needed.
        int moved[KEEPER_FIRST_FREE_FD];
        for (int i = 0; i < KEEPER_FIRST_FREE_FD; ++i) {
            moved[i] = sources[i] < 0 ? -1 : fcntl(sources[i], F_DUPFD, 16);
            if (sources[i] >= 0 && moved[i] < 0) child_fail(rep, STAGE_STDIO, errno);
        }
        rep = moved[KEEPER_STATUS_FD];
        for (int i = 0; i < KEEPER_FIRST_FREE_FD; ++i) {
            if (moved[i] >= 0 && dup2(moved[i], i) < 0) child_fail(rep, STAGE_STDIO, errno);
        }
        rep = KEEPER_STATUS_FD;
        close_fds_from(first_free, -1, fd_limit, true);
        sigset_t none;
        sigemptyset(&none);
        if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) child_fail(rep, STAGE_SIGNALS, errno);
        execve(argv[0], argv.data(), environ);
        child_fail(rep, STAGE_KEEPER, errno);
    }
    int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    for (int fd : {out_fds[1], report_fds[1], life_fds[0], null_fd}) close(fd);
    if (cgroup_fd >= 0) close(cgroup_fd);
    if ((pid < 0 || !in_cgroup) && !cgroup.empty()) {
        rmdir(cgroup.c_str());
        cgroup.clear();
    }
    if (pid < 0) {
        for (int fd : {out_fds[0], report_fds[0], life_fds[1]}) close(fd);
        if (s.log) s.log("cannot start service " + r.cfg.name + ": fork: " + std::strerror(fork_errno));
        return false;
    }
    fcntl(out_fds[0], F_SETFL, O_NONBLOCK);
    fcntl(report_fds[0], F_SETFL, O_NONBLOCK);
    r.keeper = pid;
    r.cgroup = cgroup;
    r.keeper_gone = false;
    r.exit_known = false;
    r.start_stage = r.start_errno = 0;
    r.lifeline_fd = life_fds[1];
    r.out_fd = out_fds[0];
    r.report_fd = report_fds[0];
    r.paced_until = steady::time_point{};
    r.pid = 0;
    await_start(r);
    if (r.pid == 0) r.pid = pid; // no service: its exit is the keeper's, with the reason
    r.last_pid = r.pid;
    r.tail.clear();
    r.started_at = static_cast<int64_t>(std::time(nullptr));
    r.started_mono = steady::now();
    r.waiting = false;
    ++r.start_count;
    if (s.log) s.log("started service " + r.cfg.name + " (pid " + std::to_string(r.pid) + ")");
    if (s.event)
        s.event(EV_SERVICE_STARTED, "started service " + r.cfg.name + " (pid " + std::to_string(r.pid) + ")",
                {{"service", r.cfg.name}, {"vdc", std::to_string(r.cfg.vdc)}, {"pid", std::to_string(r.pid)}});
    return true;
}

void keep_tail(service_run &r, const char *data, size_t n, size_t max) {
    if (n >= max) {
        r.tail.assign(data + n - max, max);
        return;
    }
    r.tail.append(data, n);
    if (r.tail.size() > max) r.tail.erase(0, r.tail.size() - max);
}

// What one wake-up read of a service's output, outside the lock: at most DRAIN_BUDGET bytes,
// of which the tail is kept.
struct drained {
    std::string data;
    bool ended = false; // the end of its output
    bool busy = false;  // it had more: read again after a pause
};

drained drain(int fd, size_t budget) {
    drained d;
    char buf[16384];
    while (d.data.size() < budget) {
        ssize_t n = read(fd, buf, std::min(sizeof buf, budget - d.data.size()));
        if (n > 0) {
            d.data.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        d.ended = !(n < 0 && errno == EAGAIN);
        return d;
    }
    d.busy = true;
    return d;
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
    if (s.log && !k.refused.empty()) s.log("the core of service " + e.name + " stays where the kernel wrote it: " + k.refused);
    if (s.log && !k.path.empty()) s.log("service " + e.name + " dumped core: " + k.path);
    if (s.cores_trimmed && k.trimmed != 0) s.cores_trimmed(k.trimmed);
}

void close_run_fds(service_run &r) {
    for (int *fd : {&r.out_fd, &r.report_fd, &r.lifeline_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

// The service ended with status: its exit-log entry to report, and its restart by policy.
finished ended(supervisor &s, service_run &r, int status) {
    // Its whole tree is gone: what is left in the pipe is all there is, at most its capacity.
    for (int round = 0; r.out_fd >= 0 && round < 64; ++round) {
        drained d = drain(r.out_fd, DRAIN_BUDGET);
        keep_tail(r, d.data.data(), d.data.size(), s.tail_bytes);
        if (!d.busy) break;
    }
    close_run_fds(r);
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
    if (r.start_stage != 0) {
        f.run.start_error = start_error_text(r, r.cfg.workdir.empty() ? s.state_dir : r.cfg.workdir, s.keeper_path);
    }
    if (e.core) {
        f.core_cwd = r.cfg.workdir.empty() ? s.state_dir : r.cfg.workdir;
        f.core_signal = WTERMSIG(status);
    }
    r.pid = 0;
    r.keeper = 0;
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
            e.file_error = errno != 0 ? errno : EIO; // said once by the exit log, not per exit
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

// The keeper is gone: its run's cgroup goes, with whatever is still in it; after a keeper that
// died first, the agent's orphans (what it left) are killed and reaped too.
void end_what_is_left(supervisor &s, service_run &r, bool early) {
    std::string err;
    if (!r.cgroup.empty() && !service_cgroup_end(r.cgroup, std::chrono::seconds(2), err) && s.log) s.log(err);
    r.cgroup.clear();
    if (!early || !s.reap_orphans) return;
    std::vector<pid_t> keepers;
    for (const service_run &other : s.runs) {
        if (other.keeper != 0 && other.keeper != r.keeper) keepers.push_back(other.keeper);
    }
    int ended = end_orphans(keepers, std::chrono::seconds(2));
    if (ended > 0 && s.log)
        s.log("killed " + std::to_string(ended) + " process(es) the keeper of service " + r.cfg.name + " left behind");
}

// Once the keeper's messages have ended, reaps it: the service's exit is what the keeper said,
// else (it could not start the service, or was killed) the keeper's own.
bool check_exit(supervisor &s, service_run &r, std::vector<finished> &done) {
    if (r.keeper == 0 || !r.keeper_gone) return true;
    int status = 0;
    pid_t got = waitpid(r.keeper, &status, WNOHANG);
    if (got == 0) return false; // closing, not yet ended: look again soon
    if (got != r.keeper) status = W_EXITCODE(127, 0);
    bool early = !r.exit_known && r.start_stage == 0;
    if (early && s.log) {
        s.log("the keeper of service " + r.cfg.name + " (pid " + std::to_string(r.keeper) +
              ") ended before the service: " + wait_status_text(status));
    }
    if (early && r.pid != r.keeper) kill(-r.pid, SIGKILL);
    end_what_is_left(s, r, early);
    done.push_back(ended(s, r, r.exit_known ? r.keeper_status : status));
    return true;
}

// What one wake-up brought for one service, read outside the lock.
struct service_io {
    size_t run;
    int out_fd = -1, report_fd = -1;
    drained out;
    keeper_message msgs[16];
    ssize_t msg_count = 0; // -1: the keeper's messages ended
};

void watch(supervisor &s) {
    std::unique_lock<std::mutex> lock(s.m);
    std::vector<finished> done;
    std::vector<service_io> io;
    while (!s.stop) {
        std::vector<pollfd> fds{{s.wake_fd, POLLIN, 0}};
        io.clear();
        int timeout = 1000;
        steady::time_point now = steady::now();
        auto sooner = [&timeout, &now](steady::time_point at) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1;
            int wait = ms < 0 ? 0 : static_cast<int>(ms);
            timeout = wait < timeout ? wait : timeout;
        };
        for (size_t i = 0; i < s.runs.size(); ++i) {
            service_run &r = s.runs[i];
            service_io one;
            one.run = i;
            if (r.out_fd >= 0 && r.paced_until <= now) one.out_fd = r.out_fd;
            else if (r.out_fd >= 0) sooner(r.paced_until);
            if (r.report_fd >= 0) one.report_fd = r.report_fd;
            if (r.keeper_gone) timeout = timeout > 10 ? 10 : timeout; // reaped soon
            if (r.waiting) sooner(r.restart_at);
            if (one.out_fd >= 0 || one.report_fd >= 0) io.push_back(one);
        }
        for (const service_io &one : io) {
            fds.push_back({one.out_fd, static_cast<short>(one.out_fd >= 0 ? POLLIN : 0), 0});
            fds.push_back({one.report_fd, static_cast<short>(one.report_fd >= 0 ? POLLIN : 0), 0});
        }
        // The output and the messages are read without the lock: a service writing without
        // pause costs the lock's holders nothing, and its output a bounded read per wake-up.
        lock.unlock();
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            uint64_t v;
            (void)!read(s.wake_fd, &v, sizeof v);
        }
        for (size_t k = 0; ready > 0 && k < io.size(); ++k) {
            service_io &one = io[k];
            if (one.out_fd >= 0 && fds[1 + 2 * k].revents != 0) one.out = drain(one.out_fd, DRAIN_BUDGET);
            if (one.report_fd >= 0 && fds[2 + 2 * k].revents != 0) {
                one.msg_count = read_messages(one.report_fd, one.msgs, 16);
            }
        }
        lock.lock();
        now = steady::now();
        for (service_io &one : io) {
            service_run &r = s.runs[one.run];
            if (one.out_fd >= 0 && one.out_fd == r.out_fd) {
                keep_tail(r, one.out.data.data(), one.out.data.size(), s.tail_bytes);
                if (one.out.busy) r.paced_until = now + DRAIN_PAUSE;
                if (one.out.ended) {
                    close(r.out_fd); // the end of its output; the exit comes from the keeper
                    r.out_fd = -1;
                }
            }
            if (one.report_fd >= 0 && one.report_fd == r.report_fd) {
                if (one.msg_count < 0) {
                    r.keeper_gone = true;
                } else {
                    take_messages(r, one.msgs, static_cast<size_t>(one.msg_count));
                }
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
                // An operator's start, made here like every other: only this thread reads the
                // keepers' messages.
                r.start_requested = false;
                r.start_failed = !spawn(s, r);
                asked = true;
            } else if (r.waiting && now >= r.restart_at) {
                ++r.restarts;
                if (!spawn(s, r)) r.restart_at = now + std::chrono::seconds(1);
                else if (s.event)
                    s.event(EV_SERVICE_RESTARTED, "restarted service " + r.cfg.name + " by its policy (restart " +
                            std::to_string(r.restarts) + ")",
                            {{"service", r.cfg.name}, {"pid", std::to_string(r.pid)}, {"restarts", std::to_string(r.restarts)}});
            }
        }
        if (asked) s.ended.notify_all();
    }
}

} // namespace

std::string find_keeper(std::string &err) {
    std::vector<std::string> places;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string exe(self, static_cast<size_t>(n));
        std::string dir = exe.substr(0, exe.rfind('/') + 1);
        places.push_back(dir + KEEPER_NAME);
        places.push_back(dir + RVAGENT_KEEPER_FROM_AGENT);
    }
    places.emplace_back(RVAGENT_KEEPER_PATH);
    for (const std::string &p : places) {
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0) return p;
    }
    err = std::string("no service keeper: ") + KEEPER_NAME + " is neither beside the agent, nor at " + RVAGENT_KEEPER_FROM_AGENT +
          " from it, nor at " + RVAGENT_KEEPER_PATH;
    return "";
}

// Two services crashing at once in one folder must not be given one core file's name: the
// kernel would replace the first core with the second. With a pattern that names no pid, the
// kernel is asked to end each name with its pid (as root; else the log says what to set).
void name_cores_apart(supervisor &s, const config &cfg) {
    bool cores = false;
    for (const service_config &c : cfg.services) cores = cores || c.core;
    core_pattern p = read_core_pattern();
    if (!cores || !core_names_collide(p) || !s.log) return;
    std::string err;
    if (geteuid() == 0 && name_cores_by_pid(err)) {
        s.log("kernel.core_uses_pid set to 1: core_pattern " + p.text +
              " names no pid, and two services crashing at once in one folder would share one core file");
        return;
    }
    s.log("core_pattern " + p.text + " names no pid: two services crashing at once in one folder share one "
          "core file, and one of them is lost (set kernel.core_uses_pid = 1" +
          (err.empty() ? std::string(")") : "; " + err + ")"));
}

bool supervisor_start(supervisor &s, const config &cfg, const std::string &state_dir,
                      int tree_lock_fd, std::string &err) {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.running) return true;
    s.keeper_path = find_keeper(err);
    if (s.keeper_path.empty()) return false;
    s.tree_lock_fd = tree_lock_fd;
    if (s.reap_orphans) become_orphans_reaper();
    service_cgroups_tidy();
    s.state_dir = state_dir;
    s.tail_bytes = cfg.log_tail_bytes;
    s.cores_dir = state_dir + "/cores";
    s.core_budget_bytes = static_cast<uint64_t>(cfg.core_budget_mb) * 1024 * 1024;
    s.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wake_fd < 0) {
        err = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    name_cores_apart(s, cfg);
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
    // The agent's own stop is no exit of the service's: it makes no log entry. SIGTERM to each
    // service's group (its keeper then gives what it leaves a second); after the grace, the
    // lifeline closed: SIGKILL to whatever is left of the tree.
    for (service_run &r : s.runs) {
        if (r.keeper != 0 && r.pid > 1 && r.pid != r.keeper) kill(-r.pid, SIGTERM);
    }
    steady::time_point give_up = steady::now() + STOP_GRACE;
    for (service_run &r : s.runs) {
        while (r.keeper != 0) {
            int status;
            if (waitpid(r.keeper, &status, WNOHANG) == r.keeper) break;
            if (steady::now() >= give_up) {
                if (r.lifeline_fd >= 0) close(r.lifeline_fd);
                r.lifeline_fd = -1;
                waitpid(r.keeper, &status, 0);
                break;
            }
            usleep(10000);
        }
        r.pid = 0;
        r.keeper = 0;
        close_run_fds(r);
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
