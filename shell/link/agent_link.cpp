// The agent link. Everything that needs the agent library or the platform's transport control
// is compiled only when the agent is built (RVSH_HAVE_AGENT).
#include "link/agent_link.h"

#include <runview/rv_errors.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#ifdef RVSH_HAVE_AGENT
#include <runview/host_transport.h>
#include <rvagent/agent.h>
#endif

namespace rvsh {
namespace {

constexpr uint32_t MAX_FRAME = 64u << 20; // far above any reply the agent makes

bool write_all(int fd, const void *data, size_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, void *data, size_t len) {
    uint8_t *p = static_cast<uint8_t *>(data);
    while (len > 0) {
        ssize_t n = ::read(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Frames on the relay: a 32-bit length in host order, then the message.
bool write_frame(int fd, const uint8_t *data, size_t len) {
    uint32_t n = static_cast<uint32_t>(len);
    return len <= MAX_FRAME && write_all(fd, &n, sizeof n) && write_all(fd, data, len);
}

bool read_frame(int fd, std::vector<uint8_t> &out) {
    uint32_t n = 0;
    if (!read_all(fd, &n, sizeof n) || n > MAX_FRAME) return false;
    out.resize(n);
    return n == 0 || read_all(fd, out.data(), n);
}

[[maybe_unused]] int relay_exchange(const uint8_t *request, size_t len, std::vector<uint8_t> &reply, void *user) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(user));
    if (!write_frame(fd, request, len)) return RVE_IO;
    if (!read_frame(fd, reply)) return RVE_PEER_CLOSED;
    return 0;
}

#ifdef RVSH_HAVE_AGENT
rva::agent *g_agent = nullptr;

int direct_exchange(const uint8_t *request, size_t len, std::vector<uint8_t> &reply, void *) {
    rva::peer self{::geteuid(), ::getegid(), ::getpid()};
    rva::agent_handle(g_agent, request, len, self, reply);
    return 0;
}

bool start_agent(std::string &err) {
    if (g_agent != nullptr) return true;
    rva::agent *a = rva::agent_create_embedded(err);
    if (a == nullptr) return false;
    if (!rva::agent_start(a, err)) {
        rva::agent_destroy(a);
        return false;
    }
    g_agent = a;
    return true;
}

// The interactive shell's embedded agent runs in a process of its own, the keeper, started
// before the shell has any thread: a command's process, forked from the shell, then never
// inherits a lock that one of the agent's threads held at the fork (the allocator's, a
// sanitizer's), which would hang it. The shell forwards each relayed request to the keeper:
// a frame of the requesting process's pid (4 bytes) and the request; the reply frame back.
int g_keeper_fd = -1;

[[noreturn]] void keeper_main(int fd) {
    ::setpgid(0, 0); // ctrl-c at the terminal is the shell's, not the agent's
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) ::signal(sig, SIG_IGN);
    std::string err;
    bool up = start_agent(err);
    std::string hello = up ? std::string() : (err.empty() ? std::string("unknown failure") : err);
    if (!write_frame(fd, reinterpret_cast<const uint8_t *>(hello.data()), hello.size()) || !up) ::_exit(1);
    std::vector<uint8_t> request, reply;
    while (read_frame(fd, request) && request.size() >= 4) {
        int32_t pid = 0;
        std::memcpy(&pid, request.data(), sizeof pid);
        rva::peer from{::geteuid(), ::getegid(), static_cast<pid_t>(pid)};
        reply.clear();
        rva::agent_handle(g_agent, request.data() + 4, request.size() - 4, from, reply);
        if (!write_frame(fd, reply.data(), reply.size())) break;
    }
    // Skips the exit handlers: the agent's threads are still running.
    ::_exit(0);
}
#endif

} // namespace

#ifdef RVSH_HAVE_AGENT
bool embedded_available() { return true; }

std::string default_socket() { return rvp::default_socket_path(); }

agent_answer probe_agent(const std::string &path, int timeout_ms) {
    rvp::transport_set_socket_path(path);
    rvp::agent_probe p = rvp::transport_probe_agent(timeout_ms);
    agent_answer out;
    out.pid = p.pid;
    out.uid = p.uid;
    out.why = p.why;
    if (p.rc == 0) out.kind = agent_answer::ANSWERS;
    else if (p.rc == RVE_UNTRUSTED) out.kind = agent_answer::UNTRUSTED;
    else out.kind = p.none ? agent_answer::NONE : agent_answer::SILENT;
    return out;
}

void use_socket(const std::string &path) { rvp::transport_set_socket_path(path); }

bool use_agent_here(std::string &err) {
    if (!start_agent(err)) return false;
    rvp::transport_set_embedded(direct_exchange, nullptr);
    return true;
}

bool start_agent_server(std::string &err) {
    if (g_keeper_fd >= 0) return true;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        err = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        err = std::string("fork: ") + std::strerror(errno);
        ::close(sv[0]);
        ::close(sv[1]);
        return false;
    }
    if (pid == 0) {
        ::close(sv[0]);
        keeper_main(sv[1]);
    }
    ::close(sv[1]);
    std::vector<uint8_t> hello;
    if (!read_frame(sv[0], hello) || !hello.empty()) {
        err = hello.empty() ? std::string("the agent's process ended at its start")
                            : std::string(hello.begin(), hello.end());
        ::close(sv[0]);
        return false;
    }
    g_keeper_fd = sv[0];
    return true;
}

void use_relay(int fd) { rvp::transport_set_embedded(relay_exchange, reinterpret_cast<void *>(static_cast<intptr_t>(fd))); }

bool serve_relay(int fd, pid_t child) {
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
    if (!read_frame(fd, request)) return false;
    if (g_keeper_fd < 0) return false;
    int32_t pid = static_cast<int32_t>(child);
    std::vector<uint8_t> forwarded(sizeof pid + request.size());
    std::memcpy(forwarded.data(), &pid, sizeof pid);
    if (!request.empty()) std::memcpy(forwarded.data() + sizeof pid, request.data(), request.size());
    // A keeper that is gone fails this exchange, and the command says so.
    if (!write_frame(g_keeper_fd, forwarded.data(), forwarded.size()) || !read_frame(g_keeper_fd, reply)) return false;
    return write_frame(fd, reply.data(), reply.size());
}

void set_vdc(uint32_t vdc) { rvp::set_current_vdc(vdc); }

role_info agent_role() {
    role_info out;
    rvp::agent_role role{};
    if (rvp::transport_get_role(&role) == 0) {
        out.on_sup = role.on_sup;
        out.sup_state = role.sup_state;
    }
    return out;
}
#else
bool embedded_available() { return false; }
std::string default_socket() { return std::string(); }
agent_answer probe_agent(const std::string &, int) {
    agent_answer out;
    out.kind = agent_answer::SILENT;
    out.why = "this rvsh was built without the agent library";
    return out;
}
void use_socket(const std::string &) {}
bool use_agent_here(std::string &err) {
    err = "this rvsh was built without the agent library";
    return false;
}
bool start_agent_server(std::string &err) { return use_agent_here(err); }
void use_relay(int) {}
bool serve_relay(int, pid_t) { return false; }
void set_vdc(uint32_t) {}
role_info agent_role() { return role_info{}; }
#endif

std::string agent_change_notice(const std::string &path, int timeout_ms, agent_answer &last) {
    agent_answer now = probe_agent(path, timeout_ms);
    bool was = last.kind == agent_answer::ANSWERS, is = now.kind == agent_answer::ANSWERS;
    std::string notice;
    if (was && is && now.pid != last.pid) {
        notice = "the agent at " + path + " is now pid " + std::to_string(now.pid) + " (was pid " +
                 std::to_string(last.pid) + ")";
    } else if (was && !is) {
        notice = "the agent at " + path + " (pid " + std::to_string(last.pid) + ") no longer answers: " + now.why;
    } else if (!was && is) {
        notice = "the agent at " + path + " answers again (pid " + std::to_string(now.pid) + ")";
    }
    last = now;
    return notice;
}

} // namespace rvsh
