// rvagent-keeper: the keeper of one managed service, run by rvagent for each start of a service
// (never by hand). It starts the service as its child, clean (a session of its own, default
// signals, only descriptors 0-2, its limits and folder), reaps everything the service forks, and
// ends the service's whole process tree:
// - when the service's main process ends: what it left gets SIGTERM, SIGKILL after a second;
// - when its lifeline hangs up (the agent closed it, or died however it died): SIGKILL at once.
// Then it tells the agent the service's wait status and exits, letting go of the services lock.
#include "supervise/keeper.h"
#include "tree.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using namespace rva;

// What the service's main process left behind gets this long after SIGTERM.
constexpr auto LEFTOVER_GRACE = std::chrono::milliseconds(1000);

struct options {
    std::string service; // for the keeper's own messages
    std::string workdir;
    uint64_t as_limit = 0; // bytes; 0: none
    bool core = false;
    int find_error = 0;  // why the agent found no program ("" as program)
    std::string program; // as the agent resolved it
    std::vector<std::string> argv;
};

// rvagent-keeper --service NAME [--workdir DIR] [--as-limit BYTES] [--core] [--find-error N]
//                -- PROGRAM ARGV0 [ARG...]
bool parse(int argc, char **argv, options &o) {
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--core") {
            o.core = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        std::string v = argv[++i];
        if (a == "--service") o.service = v;
        else if (a == "--workdir") o.workdir = v;
        else if (a == "--as-limit") o.as_limit = std::strtoull(v.c_str(), nullptr, 10);
        else if (a == "--find-error") o.find_error = std::atoi(v.c_str());
        else return false;
    }
    if (argc - i < 2) return false;
    o.program = argv[i++];
    for (; i < argc; ++i) o.argv.emplace_back(argv[i]);
    return true;
}

[[noreturn]] void start_failed(int32_t stage, int error) {
    keeper_send(KEEPER_STATUS_FD, KEEPER_START_FAILED, stage, error);
    _exit(127);
}

// The service's process: each step checked, a failure reported with its stage and errno.
// Nothing here allocates (argv is made before the fork), and the address-space limit comes
// last before execve: an allocation under a low limit could fail before the program runs.
[[noreturn]] void run_service(const options &o, char *const *argv, pid_t keeper) {
    // Should the keeper itself be killed, the service goes with it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) start_failed(STAGE_DEATH_SIGNAL, errno);
    if (getppid() != keeper) _exit(127);
    if (setsid() < 0) start_failed(STAGE_SESSION, errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    const int rt_min = SIGRTMIN; // the signals below it and above 31 are the C library's own
    for (int sig = 1; sig < _NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        if (sigaction(sig, &dfl, nullptr) != 0 && !(errno == EINVAL && sig > 31 && sig < rt_min)) {
            start_failed(STAGE_SIGNALS, errno);
        }
    }
    rlimit files{1024, 1024};
    getrlimit(RLIMIT_NOFILE, &files);
    const int fd_limit = files.rlim_cur > (1u << 20) ? (1 << 20) : static_cast<int>(files.rlim_cur);
    // The status pipe stays (close-on-exec) for a failure's report.
    close_fds_from(3, KEEPER_STATUS_FD, fd_limit, true);
    // A core limit above the hard one fails; the soft limit still goes as high as allowed.
    rlimit core{0, 0};
    if (o.core) core.rlim_cur = core.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_CORE, &core) != 0) {
        rlimit hard;
        if (!o.core || getrlimit(RLIMIT_CORE, &hard) != 0) start_failed(STAGE_LIMITS, errno);
        hard.rlim_cur = hard.rlim_max;
        if (setrlimit(RLIMIT_CORE, &hard) != 0) start_failed(STAGE_LIMITS, errno);
    }
    if (!o.workdir.empty() && chdir(o.workdir.c_str()) != 0) start_failed(STAGE_WORKDIR, errno);
    if (o.program.empty()) start_failed(STAGE_FIND, o.find_error);
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) start_failed(STAGE_SIGNALS, errno);
    if (o.as_limit != 0) {
        rlimit as{o.as_limit, o.as_limit};
        if (setrlimit(RLIMIT_AS, &as) != 0) start_failed(STAGE_LIMITS, errno);
    }
    execve(o.program.c_str(), argv, environ);
    start_failed(STAGE_EXEC, errno);
}

bool hung_up(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void drain_signals(int sig_fd, rvk::tree &t) {
    signalfd_siginfo info;
    while (read(sig_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        // Asked to stop (by hand: the agent never signals a keeper): the service is asked too.
        if (info.ssi_signo != SIGCHLD && !t.service_ended) kill(-t.service, SIGTERM);
    }
}

// Waits up to ms for a signal or the lifeline; false when the lifeline hung up.
bool wait_a_while(int sig_fd, rvk::tree &t, int ms) {
    pollfd p[2] = {{KEEPER_LIFELINE_FD, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    int ready = poll(p, 2, ms);
    if (ready > 0 && p[1].revents != 0) drain_signals(sig_fd, t);
    return !(ready > 0 && p[0].revents != 0);
}

// SIGKILL to the whole tree until nothing is left of it. Each death may hand the dead one's
// children to the keeper, so the keeper looks again after each.
void end_now(int sig_fd, rvk::tree &t) {
    while (rvk::reap(t)) {
        rvk::signal_tree(t, SIGKILL);
        if (!rvk::reap(t)) return;
        pollfd p{sig_fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) drain_signals(sig_fd, t);
    }
}

// The service's main process has ended: what it left gets SIGTERM and a grace, then SIGKILL.
void end_leftovers(int sig_fd, rvk::tree &t) {
    if (!rvk::reap(t)) return; // the usual case: nothing left
    rvk::signal_tree(t, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + LEFTOVER_GRACE;
    while (rvk::reap(t)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_a_while(sig_fd, t, static_cast<int>(left.count()))) break;
    }
    end_now(sig_fd, t);
}

} // namespace

int main(int argc, char **argv) {
    options o;
    if (!parse(argc, argv, o) || fcntl(KEEPER_LIFELINE_FD, F_GETFD) < 0 || fcntl(KEEPER_STATUS_FD, F_GETFD) < 0) {
        std::fprintf(stderr, "rvagent-keeper: runs the services of rvagent, which starts it\n");
        return 2;
    }
    for (int fd : {KEEPER_LIFELINE_FD, KEEPER_STATUS_FD, KEEPER_LOCK_FD}) fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Whatever the service forks and leaves behind becomes the keeper's child, not init's.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN); // the agent may be gone when the keeper reports
    sigset_t watched;
    sigemptyset(&watched);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    int sig_fd = signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sig_fd < 0) {
        keeper_send(KEEPER_STATUS_FD, KEEPER_START_FAILED, STAGE_FORK, errno);
        return 127;
    }
    // An agent gone before the service started: nothing to start.
    if (hung_up(KEEPER_LIFELINE_FD)) return 0;

    std::vector<char *> args;
    for (const std::string &a : o.argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    rvk::tree t;
    t.self = getpid();
    pid_t pid = fork();
    if (pid == 0) run_service(o, args.data(), t.self);
    if (pid < 0) {
        keeper_send(KEEPER_STATUS_FD, KEEPER_START_FAILED, STAGE_FORK, errno);
        return 127;
    }
    t.service = pid;
    keeper_send(KEEPER_STATUS_FD, KEEPER_STARTED, pid, 0);
    for (;;) {
        bool lifeline = wait_a_while(sig_fd, t, -1);
        rvk::reap(t);
        if (!lifeline) {
            end_now(sig_fd, t);
            break;
        }
        if (t.service_ended) {
            end_leftovers(sig_fd, t);
            break;
        }
    }
    keeper_send(KEEPER_STATUS_FD, KEEPER_EXITED, t.service_status, 0);
    return 0;
}
