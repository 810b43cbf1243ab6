// Real rvagent processes for tests and benchmarks: started, asked whether they answer, stopped.
#include "rig.h"

#include <runview/wire.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rig {
namespace {

constexpr auto STOP_GRACE = std::chrono::seconds(30);
// An agent starts its services before it answers, one after the other: on two crowded CPUs a
// start alone took seconds (seven between two, seen), so a few services took more than the usual
// thirty.
constexpr auto START_DEADLINE = std::chrono::seconds(120);

// The pid to ask to stop: the agent itself, also when an unshare wrapper waits for it (unshare
// ignores SIGTERM while it waits).
pid_t agent_pid(const agent_process &a) {
    std::string pid = std::to_string(a.pid);
    if (read_text("/proc/" + pid + "/comm").rfind("unshare", 0) != 0) return a.pid;
    // The kernel lists child pids separated by spaces and atoi takes the first. An empty list
    // gives 0, which falls back to the wrapper's own pid.
    std::string children = read_text("/proc/" + pid + "/task/" + pid + "/children");
    pid_t child = std::atoi(children.c_str());
    return child > 0 ? child : a.pid;
}

} // namespace

// Only fills in paths under dir; it creates nothing and starts nothing.
agent_process agent_in(const std::string &dir) {
    agent_process a;
    a.socket = dir + "/agent.sock";
    a.config = dir + "/agent.toml";
    a.state = dir + "/state";
    a.log = dir + "/agent.log";
    return a;
}

bool agent_answers(const std::string &socket) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());
    // Bounds the wait for the reply, so an agent that accepts but hangs counts as not answering
    // after two seconds.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
        std::vector<uint8_t> req;
        rvw::encode_request(req, rvw::OP_PING, 1, 0, 0xDEADBEAF, nullptr, 0);
        uint8_t buf[64];
        // SOCK_SEQPACKET keeps message boundaries, so one recv takes the whole reply: a bare
        // header whose first word is 0. MSG_NOSIGNAL turns a closed peer into an error instead of
        // a SIGPIPE that would end the test.
        ok = send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
             recv(fd, buf, sizeof(buf), 0) == static_cast<ssize_t>(rvw::REP_HEADER_SIZE) &&
             rvw::get_be32(buf) == 0;
    }
    close(fd);
    return ok;
}

bool start_agent(agent_process &a, std::string &err, const std::function<bool()> &ready) {
    return launch_agent(a, err) && await_agent(a, err, ready);
}

// Returns once the process is forked, so several agents can be launched before await_agent is
// called for each.
bool launch_agent(agent_process &a, std::string &err) {
    if (rvagent_path().empty()) {
        err = "rvagent is not built";
        return false;
    }
    std::vector<std::string> argv = a.wrapper;
    argv.insert(argv.end(), {rvagent_path(), "--socket", a.socket});
    if (!a.config.empty()) argv.insert(argv.end(), {"--config", a.config});
    if (!a.state.empty()) argv.insert(argv.end(), {"--state-dir", a.state});
    // A wrapper may not pass SIGTERM on (unshare does not), so it is killed outright.
    a.pid = spawn(argv, a.log, a.wrapper.empty() ? SIGTERM : SIGKILL);
    if (a.pid < 0) {
        err = "cannot fork rvagent";
        return false;
    }
    return true;
}

bool await_agent(agent_process &a, std::string &err, const std::function<bool()> &ready) {
    bool up = wait_until([&] { return agent_ended(a) || (agent_answers(a.socket) && (!ready || ready())); },
                         START_DEADLINE);
    if (agent_ended(a)) {
        err = "rvagent ended: " + read_text(a.log);
        return false;
    }
    if (!up) {
        err = "rvagent did not come up: " + read_text(a.log);
        return false;
    }
    return true;
}

// Reaps the agent if it has exited and sets pid to -1, so that later calls cannot signal a reused
// pid.
bool agent_ended(agent_process &a) {
    int status;
    if (a.pid > 0 && waitpid(a.pid, &status, WNOHANG) == a.pid) a.pid = -1;
    return a.pid <= 0;
}

// Returns the raw waitpid status, to be read with WIFEXITED and its kin, or -1 when no agent is
// running.
int stop_agent(agent_process &a) {
    if (a.pid <= 0) return -1;
    kill(agent_pid(a), SIGTERM);
    int status = 0;
    // SIGTERM went to the agent itself, but the wait is on a.pid, because only a direct child can
    // be reaped.
    if (!wait_until([&] { return waitpid(a.pid, &status, WNOHANG) == a.pid; }, STOP_GRACE)) {
        kill(a.pid, SIGKILL);
        waitpid(a.pid, &status, 0);
    }
    a.pid = -1;
    return status;
}

// Signals all agents before waiting for the first, so they shut down side by side rather than one
// after another.
void stop_agents(const std::vector<agent_process *> &agents) {
    for (agent_process *a : agents)
        if (a->pid > 0) kill(agent_pid(*a), SIGTERM);
    for (agent_process *a : agents) stop_agent(*a); // already asked: only the wait is left
}

// Gives no chance to shut down cleanly. The blocking waitpid means the process is gone on return.
void kill_agent(agent_process &a) {
    if (a.pid <= 0) return;
    kill(a.pid, SIGKILL);
    int status;
    waitpid(a.pid, &status, 0);
    a.pid = -1;
}

} // namespace rig
