// Starting a service through its keeper: the program found before fork, the keeper's command
// line made before it, descriptors above the standard ones, every signal blocked across it; in
// the child only async-signal-safe calls, each checked, up to the keeper's exec.
#include "spawn.h"

#include "files_limit.h"
#include "service_tree.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rva {
namespace {

// A keeper says the service's pid as soon as it has forked it.
constexpr auto KEEPER_START_WAIT = std::chrono::seconds(5);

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
        ssize_t n = read_keeper_messages(r.report_fd, m, 8);
        if (n < 0) r.keeper_gone = true;
        else take_keeper_messages(r, m, static_cast<size_t>(n));
    }
}

// The keeper's command line, made before fork: the child only moves descriptors and execs.
std::vector<std::string> keeper_command(const supervisor &s, const service_run &r, const std::string &dir) {
    int find_error = 0;
    std::string program = find_program(r.cfg.argv.empty() ? std::string() : r.cfg.argv[0], find_error);
    std::vector<std::string> args = {s.keeper_path, "--service", r.cfg.name, "--workdir", dir};
    if (r.cfg.memory_limit_kb != 0) args.insert(args.end(), {"--as-limit", std::to_string(r.cfg.memory_limit_kb * 1024)});
    if (r.cfg.core) args.emplace_back("--core");
    if (program.empty()) args.insert(args.end(), {"--find-error", std::to_string(find_error)});
    args.emplace_back("--");
    args.push_back(program);
    args.insert(args.end(), r.cfg.argv.begin(), r.cfg.argv.end());
    return args;
}

// The descriptors of one start: /dev/null for the service's input, its output, the keeper's
// messages and its lifeline (each pipe's read end first).
struct start_fds {
    int null_fd = -1;
    int out[2] = {-1, -1}, report[2] = {-1, -1}, life[2] = {-1, -1};
};

bool open_start_fds(start_fds &f) {
    f.null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool ready = pipe2(f.out, O_CLOEXEC) == 0 && pipe2(f.report, O_CLOEXEC) == 0 && pipe2(f.life, O_CLOEXEC) == 0;
    for (int *fd : {&f.null_fd, &f.out[0], &f.out[1], &f.report[0], &f.report[1], &f.life[0], &f.life[1]}) {
        ready = above_stdio(*fd) && ready;
    }
    return ready;
}

void close_start_fds(const start_fds &f) {
    for (int fd : {f.null_fd, f.out[0], f.out[1], f.report[0], f.report[1], f.life[0], f.life[1]}) {
        if (fd >= 0) close(fd);
    }
}

// What the child needs, all of it made before fork.
struct child_plan {
    int sources[KEEPER_FIRST_FREE_FD]; // what the keeper gets as 0 to 5 (keeper.h)
    int first_free;                    // the first descriptor closed
    int fd_limit;
    rlimit files; // the agent's limit of open files as it was started, the service's
    int rt_min; // the signals below it and above 31 are the C library's own
    char *const *argv;
};

// The child: its signals reset, a session of its own, the keeper's descriptors in place and
// every other closed, then the keeper. Only async-signal-safe calls, each checked.
[[noreturn]] void become_keeper(const child_plan &c, int rep) {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < _NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        if (sigaction(sig, &dfl, nullptr) != 0 && !(errno == EINVAL && sig > 31 && sig < c.rt_min)) {
            child_fail(rep, STAGE_SIGNALS, errno);
        }
    }
    // A session of its own: neither the terminal's signals nor the agent's group reach it.
    if (setsid() < 0) child_fail(rep, STAGE_SESSION, errno);
    // Each source first above every target, so that no dup2 overwrites one still needed.
    int moved[KEEPER_FIRST_FREE_FD];
    for (int i = 0; i < KEEPER_FIRST_FREE_FD; ++i) {
        moved[i] = c.sources[i] < 0 ? -1 : fcntl(c.sources[i], F_DUPFD, 16);
        if (c.sources[i] >= 0 && moved[i] < 0) child_fail(rep, STAGE_STDIO, errno);
    }
    rep = moved[KEEPER_STATUS_FD];
    for (int i = 0; i < KEEPER_FIRST_FREE_FD; ++i) {
        if (moved[i] >= 0 && dup2(moved[i], i) < 0) child_fail(rep, STAGE_STDIO, errno);
    }
    rep = KEEPER_STATUS_FD;
    close_fds_from(c.first_free, -1, c.fd_limit, true);
    if (setrlimit(RLIMIT_NOFILE, &c.files) != 0) child_fail(rep, STAGE_LIMITS, errno);
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) child_fail(rep, STAGE_SIGNALS, errno);
    execve(c.argv[0], c.argv, environ);
    child_fail(rep, STAGE_KEEPER, errno);
}

// The run as its keeper started it: the agent's ends of the pipes, its cgroup, the service's pid
// once the keeper says it.
void take_start(service_run &r, pid_t keeper, const std::string &cgroup, const start_fds &f) {
    fcntl(f.out[0], F_SETFL, O_NONBLOCK);
    fcntl(f.report[0], F_SETFL, O_NONBLOCK);
    r.keeper = keeper;
    r.cgroup = cgroup;
    r.keeper_gone = false;
    r.exit_known = false;
    r.start_stage = r.start_errno = 0;
    r.lifeline_fd = f.life[1];
    r.out_fd = f.out[0];
    r.report_fd = f.report[0];
    r.paced_until = steady::time_point{};
    r.pid = 0;
    await_start(r);
    if (r.pid == 0) r.pid = keeper; // no service: its exit is the keeper's, with the reason
    r.last_pid = r.pid;
    r.tail.clear();
    r.started_at = static_cast<int64_t>(std::time(nullptr));
    r.started_mono = steady::now();
    r.waiting = false;
    ++r.start_count;
}

} // namespace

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

void take_keeper_messages(service_run &r, const keeper_message *m, size_t n) {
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

ssize_t read_keeper_messages(int fd, keeper_message *buf, size_t max) {
    for (;;) {
        ssize_t n = read(fd, buf, max * sizeof *buf);
        if (n > 0) return n / static_cast<ssize_t>(sizeof *buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return 0;
        return -1;
    }
}

bool spawn_service(supervisor &s, service_run &r) {
    const std::string &dir = r.cfg.workdir.empty() ? s.state_dir : r.cfg.workdir;
    std::vector<std::string> args = keeper_command(s, r, dir);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    start_fds f;
    if (!open_start_fds(f)) {
        if (s.log) s.log("cannot start service " + r.cfg.name + ": " + std::strerror(errno));
        close_start_fds(f);
        return false;
    }
    rlimit files{1024, 1024};
    getrlimit(RLIMIT_NOFILE, &files);
    child_plan c{{f.null_fd, f.out[1], f.out[1], f.life[0], f.report[1], s.tree_lock_fd},
                 s.tree_lock_fd >= 0 ? KEEPER_FIRST_FREE_FD : KEEPER_LOCK_FD,
                 files.rlim_cur > (1u << 20) ? (1 << 20) : static_cast<int>(files.rlim_cur),
                 files_limit_at_start(),
                 SIGRTMIN,
                 argv.data()};
    // A cgroup of this start's own, where the agent may make one: the whole tree ends with it.
    std::string cgroup;
    int cgroup_fd = -1;
    service_cgroup_make(r.cfg.name, cgroup, cgroup_fd);
    // Every signal blocked across fork: none of the agent's handlers may run in the child before
    // its dispositions are reset.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool in_cgroup = false;
    pid_t pid = fork_into(cgroup_fd, in_cgroup);
    if (pid == 0) become_keeper(c, f.report[1]);
    int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    for (int fd : {f.out[1], f.report[1], f.life[0], f.null_fd}) close(fd);
    if (cgroup_fd >= 0) close(cgroup_fd);
    if ((pid < 0 || !in_cgroup) && !cgroup.empty()) {
        rmdir(cgroup.c_str());
        cgroup.clear();
    }
    if (pid < 0) {
        for (int fd : {f.out[0], f.report[0], f.life[1]}) close(fd);
        if (s.log) s.log("cannot start service " + r.cfg.name + ": fork: " + std::strerror(fork_errno));
        return false;
    }
    take_start(r, pid, cgroup, f);
    if (s.log) s.log("started service " + r.cfg.name + " (pid " + std::to_string(r.pid) + ")");
    if (s.event)
        s.event(EV_SERVICE_STARTED, "started service " + r.cfg.name + " (pid " + std::to_string(r.pid) + ")",
                {{"service", r.cfg.name}, {"vdc", std::to_string(r.cfg.vdc)}, {"pid", std::to_string(r.pid)}});
    return true;
}

} // namespace rva
