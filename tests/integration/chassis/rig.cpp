/*
 * Runs a chassis of real agents as child processes, each with its own directory, keys, config, log
 * and socket under one temporary directory. Start makes the keys of all nodes, then starts the
 * modules, and the supervisor last, because its config needs the endpoints the modules log once
 * they listen. Readiness is polled, by a ping on the agent's socket and by reading logs. A node's
 * pid is the shared state: above 0 while a child is to be reaped, -1 once it has been. Stop also
 * clears up after a start that failed halfway.
 */
#include "rig.h"

#include <runview/wire.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace rig {
namespace {

namespace fs = std::filesystem;

// Runs argv, waits for it; its exit status, or -1.
int run(const std::vector<std::string> &argv, bool quiet = true) {
    // A program that cannot be executed gives 127, from the child's _exit; -1 means that the fork
    // or wait failed or that a signal ended the child.
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (quiet) {
            int fd = open("/dev/null", O_WRONLY);
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit, not exit: the child must not run the test process's exit handlers or flush its
        // copied output buffers a second time.
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns at once without waiting; the caller must reap the pid. A failed fork returns -1, which
// ended() takes as a node that has ended.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL); // no agent outlives a test that crashed
    // Appending keeps the log of an earlier run: a supervisor started again adds to its log, while
    // start_module removes a module's log first.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

// Reaps the child if it has exited, without blocking. The pid is set to -1 so that no later signal
// or wait goes to a number the system may have given to another process.
bool ended(node &n) {
    int status;
    if (n.pid > 0 && waitpid(n.pid, &status, WNOHANG) == n.pid) n.pid = -1;
    return n.pid <= 0;
}

std::vector<std::string> agent_argv(const chassis &c, const node &n, bool is_module) {
    std::vector<std::string> argv;
    // The wrappers nest from the outside in: ip netns exec, then unshare, then the agent. The ip
    // command replaces itself with what it runs, so the spawned pid becomes that of unshare, or of
    // the agent when there is no pid namespace.
    if (!n.netns.empty()) argv = {"ip", "netns", "exec", n.netns};
    if (is_module && c.pid_ns) {
        // The module sees only its own processes, as on a card of its own; killing unshare takes
        // the whole namespace with it.
        for (const char *a : {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc"})
            argv.push_back(a);
    }
    for (const std::string &a : {std::string(RVAGENT_BIN), std::string("--socket"), n.socket,
                                 std::string("--config"), n.config, std::string("--state-dir"),
                                 n.dir + "/state"})
        argv.push_back(a);
    return argv;
}

// The endpoint a module logged once it listened.
std::string logged_endpoint(const node &m) {
    // Empty until the line appears, which start_module polls for. The last such line counts, cut
    // at its newline.
    std::string text = read_text(m.log);
    const std::string mark = "rvchassis: answering supervisors on ";
    size_t at = text.rfind(mark);
    if (at == std::string::npos) return {};
    size_t end = text.find('\n', at);
    return text.substr(at + mark.size(), end == std::string::npos ? std::string::npos
                                                                  : end - at - mark.size());
}

std::string host_addr(const chassis &c, int slot) {
    return "10." + std::to_string(c.net) + "." + std::to_string(slot) + ".1";
}
std::string ns_addr(const chassis &c, int slot) {
    return "10." + std::to_string(c.net) + "." + std::to_string(slot) + ".2";
}
std::string veth(int slot, char side) {
    // Linux allows 15 characters in an interface name, so the pid is cut to six digits: pid
    // 1234567, side h and slot 3 give rvc234567h3.
    return "rvc" + std::to_string(getpid() % 1000000) + side + std::to_string(slot);
}

bool make_netns(chassis &c, node &m, std::string &err) {
    // Set before the first step, so that stop() removes what was made even if a later step fails.
    // The order of the steps matters: the link's end must be in the namespace before it gets its
    // address there.
    m.netns = "rvc" + std::to_string(getpid()) + "m" + std::to_string(m.slot);
    std::string h = veth(m.slot, 'h'), n = veth(m.slot, 'n');
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", m.netns},
        {"ip", "link", "add", h, "type", "veth", "peer", "name", n},
        {"ip", "link", "set", n, "netns", m.netns},
        {"ip", "addr", "add", host_addr(c, m.slot) + "/30", "dev", h},
        {"ip", "link", "set", h, "up"},
        {"ip", "netns", "exec", m.netns, "ip", "addr", "add", ns_addr(c, m.slot) + "/30", "dev", n},
        {"ip", "netns", "exec", m.netns, "ip", "link", "set", n, "up"},
        {"ip", "netns", "exec", m.netns, "ip", "link", "set", "lo", "up"},
    };
    for (const auto &s : steps) {
        if (run(s) != 0) {
            err = "cannot set up the network namespace of slot " + std::to_string(m.slot) +
                  " (" + s[0] + " " + s[1] + " " + s[2] + " ...)";
            return false;
        }
    }
    return true;
}

void write_file(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

} // namespace

// Once pred returns true it is not called again, which run_rvsh needs: a second waitpid for a
// reaped child would fail. The check after the loop counts a condition that came true during the
// last sleep.
bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

// A file that cannot be opened reads as empty, so callers can poll a log that does not exist yet.
// Reading to the end of the stream also suits /proc files, which report size 0.
std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool can_unshare_pid() {
    // Tries the very command agent_argv uses, since root may still be refused namespaces, as in a
    // container.
    return geteuid() == 0 && run({"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "true"}) == 0;
}

bool can_make_netns() {
    if (geteuid() != 0) return false;
    std::string probe = "rvc" + std::to_string(getpid()) + "probe";
    if (run({"ip", "netns", "add", probe}) != 0) return false;
    bool ok = run({"ip", "netns", "exec", probe, "true"}) == 0;
    run({"ip", "netns", "delete", probe});
    return ok;
}

bool keygen(const std::string &base, std::string &key, std::string &err) {
    if (run({RVAGENT_BIN, "keygen", base}) != 0) {
        err = "rvagent keygen " + base + " failed";
        return false;
    }
    std::string text = read_text(base + ".pub");
    key = text.substr(0, text.find('\n'));
    struct stat st{};
    // Beyond making the keys, this checks that only the owner can read or write the secret one.
    if (stat((base + ".key").c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) {
        err = base + ".key is not mode 0600";
        return false;
    }
    return true;
}

bool answers(const std::string &socket) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());
    // An agent that accepts but does not reply costs two seconds here rather than a hang;
    // wait_until then tries again.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
        std::vector<uint8_t> req;
        rvw::encode_request(req, rvw::OP_PING, 1, 0, 0xDEADBEAF, nullptr, 0);
        uint8_t buf[64];
        // SOCK_SEQPACKET keeps message boundaries, so one recv gets the whole reply: exactly a
        // header, with status 0 in its first four bytes.
        ok = send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size()) &&
             recv(fd, buf, sizeof(buf), 0) == static_cast<ssize_t>(rvw::REP_HEADER_SIZE) &&
             rvw::get_be32(buf) == 0;
    }
    close(fd);
    return ok;
}

bool start_module(chassis &c, node &m, std::string &err) {
    // The first start uses the wildcard port. A restart reuses the endpoint logged then, because
    // the supervisor's config already names that port.
    std::string listen = m.endpoint.empty() ? m.listen : m.endpoint;
    std::ostringstream cfg;
    cfg << "[agent]\nslot = " << m.slot << "\n\n";
    if (c.pid_ns) {
        // A process of its own name, to tell this module's process list from the others'.
        std::string mark = m.dir + "/mark" + std::to_string(m.slot);
        // The link's name becomes the process name, such as mark3 for slot 3. On a restart it is
        // already there, and creating it again would throw.
        if (!fs::exists(mark)) fs::create_symlink("/bin/sleep", mark);
        cfg << "[[service]]\nname = \"mark" << m.slot << "\"\ncommand = [\"" << mark
            << "\", \"3600\"]\n\n";
    }
    cfg << "[chassis]\nlisten = \"" << listen << "\"\npublic_key_file = \"" << m.pub
        << "\"\nsecret_key_file = \"" << m.sec << "\"\nsupervisor_key_files = [\"" << c.sup.pub
        << "\"]\n";
    write_file(m.config, cfg.str());
    std::error_code ec;
    fs::remove(m.socket, ec);
    // An old log would still hold an endpoint line, and the wait below could take it for the new
    // agent's.
    fs::remove(m.log, ec);
    m.pid = spawn(agent_argv(c, m, true), m.log);
    // Ends early when the agent dies, so a bad config fails at once instead of after the whole
    // timeout; the check below tells the two cases apart.
    if (!wait_until([&] { return ended(m) || (answers(m.socket) && !logged_endpoint(m).empty()); })) {
        err = "module " + std::to_string(m.slot) + " did not come up: " + read_text(m.log);
        return false;
    }
    if (ended(m)) {
        err = "module " + std::to_string(m.slot) + " ended: " + read_text(m.log);
        return false;
    }
    m.endpoint = logged_endpoint(m);
    return true;
}

// The modules must have been started, as their logged endpoints go into the config. An entry in
// key_of replaces the key configured for that slot, so a test can give the supervisor a different
// one.
bool start_supervisor(chassis &c, node &sup, int slot_count, const std::string &extra,
                      const std::map<int, std::string> &key_of, std::string &err) {
    std::ostringstream cfg;
    cfg << "[agent]\nslot = 1\n\n[chassis]\nslot_count = " << slot_count << "\npublic_key_file = \""
        << sup.pub << "\"\nsecret_key_file = \"" << sup.sec
        << "\"\ndeadline_ms = 2000\nping_interval_ms = 300\nping_deadline_ms = 1000\n"
        << extra << "\n[[chassis.module]]\nslot = 1\ntype = 1\n";
    for (const node &m : c.modules) {
        auto k = key_of.find(m.slot);
        // Through int, as a uint8_t would be streamed as a character instead of a number.
        cfg << "\n[[chassis.module]]\nslot = " << m.slot << "\ntype = " << int(m.type)
            << "\nendpoint = \"" << m.endpoint << "\"\npublic_key = \""
            << (k != key_of.end() ? k->second : m.key) << "\"\n";
    }
    write_file(sup.config, cfg.str());
    std::error_code ec;
    fs::remove(sup.socket, ec);
    sup.pid = spawn(agent_argv(c, sup, false), sup.log);
    if (!wait_until([&] { return ended(sup) || answers(sup.socket); }) || ended(sup)) {
        err = "the supervisor did not come up: " + read_text(sup.log);
        return false;
    }
    return true;
}

bool start(chassis &c, const std::vector<std::pair<int, uint8_t>> &modules, int slot_count,
           std::string &err) {
    char tmpl[] = "/tmp/rvchassis-rig-XXXXXX";
    char *d = mkdtemp(tmpl);
    if (d == nullptr) {
        err = "mkdtemp failed";
        return false;
    }
    c.dir = d;
    // mkdtemp makes the directory for its owner alone; this lets processes of other users enter
    // it.
    chmod(d, 0755);
    auto make_node = [&](node &n, int slot, const std::string &name) {
        n.slot = slot;
        n.dir = c.dir + "/" + name;
        fs::create_directories(n.dir);
        n.socket = n.dir + "/agent.sock";
        n.config = n.dir + "/agent.toml";
        n.log = n.dir + "/agent.log";
        n.pub = n.dir + "/" + name + ".pub";
        n.sec = n.dir + "/" + name + ".key";
        return keygen(n.dir + "/" + name, n.key, err);
    };
    if (!make_node(c.sup, 1, "sup")) return false;
    c.sup.type = 1;
    // Between 100 and 199, for example 145 for pid 12345. It must be set before make_netns, which
    // builds the addresses from it.
    c.net = 100 + getpid() % 100;
    for (auto [slot, type] : modules) {
        node m;
        if (!make_node(m, slot, "m" + std::to_string(slot))) return false;
        m.type = type;
        if (c.netns && !make_netns(c, m, err)) {
            // Kept although the setup failed, so that stop() finds the half-made namespace and
            // deletes it.
            c.modules.push_back(m);
            return false;
        }
        m.listen = c.netns ? "tcp://" + ns_addr(c, slot) + ":*" : "tcp://127.0.0.1:*";
        c.modules.push_back(m);
    }
    for (node &m : c.modules)
        if (!start_module(c, m, err)) return false;
    return start_supervisor(c, c.sup, slot_count, "", {}, err);
}

void kill_node(node &n) {
    if (n.pid <= 0) return;
    kill(n.pid, SIGKILL);
    int status;
    // Can block without a limit since SIGKILL cannot be ignored; it leaves no zombie behind.
    waitpid(n.pid, &status, 0);
    n.pid = -1;
}

void stop_node(node &n) {
    if (n.pid <= 0) return;
    // unshare ignores SIGTERM while it waits: the agent under it is asked to stop instead.
    std::string children = read_text("/proc/" + std::to_string(n.pid) + "/task/" +
                                     std::to_string(n.pid) + "/children");
    pid_t target = n.pid;
    // The comm file ends in a newline, hence the match on its start. If the list of children is
    // empty, the signal goes to the spawned process itself, and kill_node follows if it has not
    // ended in 20 seconds.
    std::string exe = read_text("/proc/" + std::to_string(n.pid) + "/comm");
    if (exe.rfind("unshare", 0) == 0 && !children.empty()) target = std::atoi(children.c_str());
    kill(target, SIGTERM);
    if (!wait_until([&] { return ended(n); }, 20000)) kill_node(n);
}

void stop(chassis &c) {
    stop_node(c.sup);
    for (node &m : c.modules) {
        stop_node(m);
        if (!m.netns.empty()) {
            // Deleting the host's end of a veth pair removes the module's end too.
            run({"ip", "link", "delete", veth(m.slot, 'h')});
            run({"ip", "netns", "delete", m.netns});
        }
    }
    // Only a directory made by start() is removed: a chassis whose dir was never set does not
    // match.
    if (c.dir.rfind("/tmp/rvchassis-rig-", 0) == 0) {
        std::error_code ec;
        fs::remove_all(c.dir, ec);
    }
}

// The pointer goes into c.modules, so it is good only until that vector grows; nullptr if no
// module has the slot.
node *module(chassis &c, int slot) {
    for (node &m : c.modules)
        if (m.slot == slot) return &m;
    return nullptr;
}

int run_rvsh(const std::string &socket, const std::string &line, std::string &out,
             const std::function<void()> &meanwhile) {
    char tmpl[] = "/tmp/rvchassis-out-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return -1;
    // Only the file's unique name is needed: spawn opens it again by path for the shell's output
    // and errors.
    close(fd);
    std::vector<std::string> argv = {RVSH_BIN, "--socket", socket, "--library", RUNVIEW_LIB, "-c", line};
    node n;
    n.pid = spawn(argv, tmpl);
    // Called while the shell is running and before the 60 second wait starts, so a test can change
    // the chassis in the middle of a command.
    if (meanwhile) meanwhile();
    int status = -1;
    bool done = wait_until([&] { return waitpid(n.pid, &status, WNOHANG) == n.pid; }, 60000);
    if (!done) {
        kill(n.pid, SIGKILL);
        waitpid(n.pid, &status, 0);
    }
    // Read on a timeout too, so the caller gets what was printed before the kill even though the
    // result is -1.
    out = read_text(tmpl);
    unlink(tmpl);
    return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace rig
