// A chassis of rvagent processes: keys, configurations, namespaces, and rvsh against it.
#include "chassis_rig.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rig {
namespace {

namespace fs = std::filesystem;

// Runs argv, its output discarded; its exit status.
int run_quiet(const std::vector<std::string> &argv) { return run(argv).status; }

// What goes before the agent's command line: its network namespace, and for a module in a PID
// namespace of its own, unshare (killing unshare takes the whole namespace with it).
std::vector<std::string> wrapper_of(const chassis &c, const node &n, bool is_module) {
    std::vector<std::string> argv;
    if (!n.netns.empty()) argv = {"ip", "netns", "exec", n.netns};
    if (is_module && c.pid_ns) {
        for (const char *a : {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc"})
            argv.push_back(a);
    }
    return argv;
}

// The endpoint a module logged once it listened.
std::string logged_endpoint(const node &m) {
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
    return "rvc" + std::to_string(getpid() % 1000000) + side + std::to_string(slot);
}

bool make_netns(chassis &c, node &m, std::string &err) {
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
        if (run_quiet(s) != 0) {
            err = "cannot set up the network namespace of slot " + std::to_string(m.slot) +
                  " (" + s[0] + " " + s[1] + " " + s[2] + " ...)";
            return false;
        }
    }
    return true;
}

void write_file(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

} // namespace

bool can_unshare_pid() {
    return geteuid() == 0 && run_quiet({"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "true"}) == 0;
}

bool can_make_netns() {
    if (geteuid() != 0) return false;
    std::string probe = "rvc" + std::to_string(getpid()) + "probe";
    if (run_quiet({"ip", "netns", "add", probe}) != 0) return false;
    bool ok = run_quiet({"ip", "netns", "exec", probe, "true"}) == 0;
    run_quiet({"ip", "netns", "delete", probe});
    return ok;
}

bool keygen(const std::string &base, std::string &key, std::string &err) {
    if (run_quiet({rvagent_path(), "keygen", base}) != 0) {
        err = "rvagent keygen " + base + " failed";
        return false;
    }
    std::string text = read_text(base + ".pub");
    key = text.substr(0, text.find('\n'));
    struct stat st{};
    if (stat((base + ".key").c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) {
        err = base + ".key is not mode 0600";
        return false;
    }
    return true;
}

bool start_module(chassis &c, node &m, std::string &err) {
    std::string listen = m.endpoint.empty() ? m.listen : m.endpoint;
    std::ostringstream cfg;
    cfg << "[agent]\nslot = " << m.slot << "\n\n";
    if (c.pid_ns) {
        // A process of its own name, to tell this module's process list from the others'.
        std::string mark = m.dir + "/mark" + std::to_string(m.slot);
        if (!fs::exists(mark)) fs::create_symlink("/bin/sleep", mark);
        cfg << "[[service]]\nname = \"mark" << m.slot << "\"\ncommand = [\"" << mark
            << "\", \"3600\"]\n\n";
    }
    cfg << "[chassis]\nlisten = \"" << listen << "\"\npublic_key_file = \"" << m.pub
        << "\"\nsecret_key_file = \"" << m.sec << "\"\nsupervisor_key_files = [\"" << c.sup.pub
        << "\"]\n";
    cfg << "\n" << c.module_toml << "\n" << m.extra_toml << "\n";
    write_file(m.config, cfg.str());
    std::error_code ec;
    fs::remove(m.socket, ec);
    fs::remove(m.log, ec);
    m.wrapper = wrapper_of(c, m, true);
    if (!start_agent(m, err, [&] { return !logged_endpoint(m).empty(); })) {
        err = "module " + std::to_string(m.slot) + ": " + err;
        return false;
    }
    m.endpoint = logged_endpoint(m);
    return true;
}

bool start_supervisor(chassis &c, node &sup, int slot_count, const std::string &extra,
                      const std::map<int, std::string> &key_of, std::string &err) {
    std::ostringstream cfg;
    cfg << "[agent]\nslot = 1\n\n[chassis]\nslot_count = " << slot_count << "\npublic_key_file = \""
        << sup.pub << "\"\nsecret_key_file = \"" << sup.sec
        << "\"\ndeadline_ms = 2000\nping_interval_ms = 300\nping_deadline_ms = 1000\n"
        << extra << "\n[[chassis.module]]\nslot = 1\ntype = 1\n";
    for (const node &m : c.modules) {
        auto k = key_of.find(m.slot);
        cfg << "\n[[chassis.module]]\nslot = " << m.slot << "\ntype = " << int(m.type)
            << "\nendpoint = \"" << m.endpoint << "\"\npublic_key = \""
            << (k != key_of.end() ? k->second : m.key) << "\"\n";
    }
    if (!sup.extra_toml.empty()) cfg << "\n" << sup.extra_toml << "\n";
    write_file(sup.config, cfg.str());
    std::error_code ec;
    fs::remove(sup.socket, ec);
    sup.wrapper = wrapper_of(c, sup, false);
    if (!start_agent(sup, err)) {
        err = "the supervisor: " + err;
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
    chmod(d, 0755);
    auto make_node = [&](node &n, int slot, const std::string &name) {
        n.slot = slot;
        n.dir = c.dir + "/" + name;
        fs::create_directories(n.dir);
        static_cast<agent_process &>(n) = agent_in(n.dir);
        n.pub = n.dir + "/" + name + ".pub";
        n.sec = n.dir + "/" + name + ".key";
        return keygen(n.dir + "/" + name, n.key, err);
    };
    if (!make_node(c.sup, 1, "sup")) return false;
    c.sup.type = 1;
    c.net = 100 + getpid() % 100;
    for (auto [slot, type] : modules) {
        node m;
        if (!make_node(m, slot, "m" + std::to_string(slot))) return false;
        m.type = type;
        if (c.netns && !make_netns(c, m, err)) {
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

void stop(chassis &c) {
    stop_agent(c.sup);
    for (node &m : c.modules) {
        stop_agent(m);
        if (!m.netns.empty()) {
            run_quiet({"ip", "link", "delete", veth(m.slot, 'h')});
            run_quiet({"ip", "netns", "delete", m.netns});
        }
    }
    if (c.dir.rfind("/tmp/rvchassis-rig-", 0) == 0) {
        std::error_code ec;
        fs::remove_all(c.dir, ec);
    }
}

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
    close(fd);
    std::vector<std::string> argv = {rvsh_path(), "--socket", socket, "--library", runview_library(), "-c", line};
    pid_t pid = spawn(argv, tmpl, SIGKILL);
    if (meanwhile) meanwhile();
    int status = -1;
    bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    out = read_text(tmpl);
    unlink(tmpl);
    return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace rig
