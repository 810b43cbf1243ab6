// A chassis of rvagent processes: keys, configurations, namespaces, and rvsh against it.
#include "chassis_rig.h"

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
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
    // The network namespace comes first, so unshare runs inside it and the agent ends up in both.
    // With neither setting the list stays empty and the agent is started directly.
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
    // The last mark counts if the log holds several. An empty result means "not listening yet",
    // which is what await_module polls on.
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
    // Linux allows an interface name 15 characters, hence the pid is cut to six digits: pid
    // 1234567, side h, slot 3 gives "rvc234567h3", 11 characters.
    return "rvc" + std::to_string(getpid() % 1000000) + side + std::to_string(slot);
}

bool make_netns(chassis &c, node &m, std::string &err) {
    // Set before the first step, so that stop() finds the name and deletes the namespace even when
    // a later step fails.
    m.netns = "rvc" + std::to_string(getpid()) + "m" + std::to_string(m.slot);
    std::string h = veth(m.slot, 'h'), n = veth(m.slot, 'n');
    // The order matters: the peer can only move once the namespace exists, and it gets its address
    // after the move, because an interface loses its addresses when it changes namespace. A new
    // namespace also starts with its loopback down.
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

// The temporary stream closes at the end of the statement, so the text is in the file before the
// caller starts a process that reads it.
void write_file(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// A tcp port free at this moment on address (the kernel's pick for a socket closed at once).
int free_port(const std::string &address) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // The port stays 0, which asks the kernel to choose one; getsockname then reads the choice
    // back into the same structure. Any failure leaves port at -1, which start() reports as no
    // free port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// The endpoint as sup connects to it: from its own source address when it has one.
std::string from_source(const node &sup, const std::string &endpoint) {
    if (sup.source.empty() || endpoint.rfind("tcp://", 0) != 0) return endpoint;
    return "tcp://" + sup.source + ":0;" + endpoint.substr(6);
}

// A bridged chassis of a test that was killed before it could stop it leaves its namespaces and
// its links' vde processes behind: removed here once the run that made them (the pid in their
// tag) is gone.
void sweep_stale_bridges() {
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/tmp", ec)) {
        std::string dir = e.path().string();
        if (dir.rfind("/tmp/rvchassis-rig-", 0) != 0) continue;
        std::string first = read_text(dir + "/net/netns");
        first = first.substr(0, first.find('\n'));
        // The shortest name accepted is "rvc", one digit and "b", five characters. Folders of
        // chassis without a bridge have no such file content and are passed over.
        if (first.size() < 5 || first.rfind("rvc", 0) != 0 || first.back() != 'b') continue;
        // "rvc4242b" gives the tag "rvc4242", and the digits after "rvc" give the owner, 4242.
        std::string tag = first.substr(0, first.size() - 1);
        pid_t owner = std::atoi(tag.c_str() + 3);
        // Signal 0 only asks whether the process exists. Just ESRCH proves it gone; EPERM would
        // mean it lives under another user, so its network is left alone.
        if (owner <= 0 || owner == getpid() || kill(owner, 0) == 0 || errno != ESRCH) continue;
        // The script is handed the net folder inside dir, so it has to run before dir is removed.
        run({chassis_net_script(), "down", tag, dir + "/net"}, {}, "", std::chrono::seconds(120));
        fs::remove_all(dir, ec);
    }
}

// The bridge and a namespace per slot from the chassis's description; each node's namespace and
// address from the script's answer.
bool make_bridge(chassis &c, std::string &err) {
    sweep_stale_bridges();
    // Set before the script runs, since stop() takes a bridge down only when there is a tag; a
    // half-made one is then removed as well.
    c.tag = "rvc" + std::to_string(getpid());
    std::ostringstream desc;
    // One line per slot, "slot type link", such as "3 2 delay=0". The type is cast because a
    // uint8_t would be written as a character. A slot without an entry in link_of gets an empty
    // link.
    desc << "# made by the chassis rig\n1 " << int(c.sup.type) << " " << c.link_of[1] << "\n";
    for (const node &m : c.modules)
        desc << m.slot << " " << int(m.type) << " " << c.link_of[m.slot] << "\n";
    write_file(c.dir + "/chassis.desc", desc.str());
    result r = run({chassis_net_script(), "up", c.tag, c.dir + "/chassis.desc", c.dir + "/net"}, {},
                   "", std::chrono::seconds(120));
    if (r.status != 0) {
        err = "chassis-net.sh up: " + r.err;
        return false;
    }
    std::map<int, std::pair<std::string, std::string>> at; // slot: namespace, address
    std::istringstream lines(r.out);
    int slot;
    std::string ns, addr;
    while (lines >> slot >> ns >> addr) at[slot] = {ns, addr};
    // Replaces the listen address that start() gave the node, and fills the namespace that
    // wrapper_of later reads, so this must happen before any agent is launched.
    auto place = [&](node &n) {
        auto a = at.find(n.slot);
        if (a == at.end()) return false;
        n.netns = a->second.first;
        n.listen = "tcp://" + a->second.second + ":*";
        return true;
    };
    bool placed = place(c.sup);
    // place(m) stands on the left so that it runs for every module, even after an earlier slot was
    // missing.
    for (node &m : c.modules) placed = place(m) && placed;
    if (!placed) err = "chassis-net.sh up did not place every slot:\n" + r.out;
    return placed;
}

// Writes /proc/sys/NAME when it holds less than want.
bool at_least(const std::string &name, long want, std::string &why) {
    std::string path = "/proc/sys/" + name;
    long have = std::atol(read_text(path).c_str());
    if (have >= want) return true;
    // The write's own result is not looked at; the value read back decides. The setting belongs to
    // the host, and stop() does not put the old value back.
    std::ofstream(path) << want;
    if (std::atol(read_text(path).c_str()) >= want) return true;
    why = name + " is " + std::to_string(have) + ", " + std::to_string(want) + " needed";
    return false;
}

} // namespace

bool can_unshare_pid() {
    // Tries the very flags wrapper_of uses, on a command that does nothing, since being root alone
    // does not mean the host permits it.
    return geteuid() == 0 && run_quiet({"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "true"}) == 0;
}

bool can_make_netns() {
    if (geteuid() != 0) return false;
    std::string probe = "rvc" + std::to_string(getpid()) + "probe";
    if (run_quiet({"ip", "netns", "add", probe}) != 0) return false;
    // Adding a namespace and entering it can fail separately, so both are tried; the probe is
    // deleted whichever way the second goes.
    bool ok = run_quiet({"ip", "netns", "exec", probe, "true"}) == 0;
    run_quiet({"ip", "netns", "delete", probe});
    return ok;
}

bool can_make_bridge(std::string &why) {
    if (!can_make_netns()) {
        why = "needs root and ip netns";
        return false;
    }
    for (const char *tool : {"nft", "vde_switch", "wirefilter"}) {
        // "command -v" is built into the shell, hence the sh; it fails when the tool is not on the
        // PATH. The first missing tool is the one reported.
        if (run({"sh", "-c", std::string("command -v ") + tool}).status != 0) {
            why = std::string("needs ") + tool + " (scripts/setup.sh installs it)";
            return false;
        }
    }
    if (chassis_net_script().empty()) {
        why = "chassis-net.sh is not known to this build";
        return false;
    }
    return true;
}

bool fit_host_limits(int agents, std::string &why) {
    // Every agent is a handful of threads and files. The supervisor raises its soft file limit
    // itself, within the hard one: only the hard one is raised here, so that this is tested too.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // For 18 agents this is 18 * 8 + 1024 = 1168 files.
    const rlim_t want = static_cast<rlim_t>(agents) * 8 + 1024;
    if (files.rlim_max < want) {
        files.rlim_max = want;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
            why = "cannot raise the hard open-file limit to " + std::to_string(want);
            return false;
        }
    }
    // For 18 agents: 33920 for the first two settings and 1060 network namespaces. The chain stops
    // at the first that cannot be raised, so why names that one.
    return at_least("kernel/pid_max", agents * 64L + 32768, why) &&
           at_least("kernel/threads-max", agents * 64L + 32768, why) &&
           at_least("user/max_net_namespaces", agents * 2L + 1024, why);
}

bool net(chassis &c, const std::vector<std::string> &args, std::string &err) {
    if (!c.bridge || args.empty()) {
        err = "not a bridged chassis";
        return false;
    }
    // The tag goes between the command and its arguments, and "set" also takes the net folder:
    // {"set", "3", "loss=5"} becomes set TAG DIR/net 3 loss=5, while {"partition", "3", "4"}
    // becomes partition TAG 3 4.
    std::vector<std::string> argv = {chassis_net_script(), args[0], c.tag};
    if (args[0] == "set") argv.push_back(c.dir + "/net");
    argv.insert(argv.end(), args.begin() + 1, args.end());
    result r = run(argv);
    if (r.status != 0) err = "chassis-net.sh " + args[0] + ": " + r.err;
    return r.status == 0;
}

bool keygen(const std::string &base, std::string &key, std::string &err) {
    if (run_quiet({rvagent_path(), "keygen", base}) != 0) {
        err = "rvagent keygen " + base + " failed";
        return false;
    }
    std::string text = read_text(base + ".pub");
    // Only the first line is the key; without a newline the whole text is taken.
    key = text.substr(0, text.find('\n'));
    struct stat st{};
    // The mask keeps the permission bits, so a key file that others may read, 0644 for instance,
    // fails the chassis here. A missing file gives the same message.
    if (stat((base + ".key").c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) {
        err = base + ".key is not mode 0600";
        return false;
    }
    return true;
}

namespace {

// Writes a module's configuration and starts its agent without waiting for it.
bool launch_module(chassis &c, node &m, std::string &err) {
    std::string listen = m.endpoint.empty() ? m.listen : m.endpoint;
    std::ostringstream cfg;
    cfg << "[agent]\nslot = " << m.slot << "\n" << m.agent_toml << "\n\n";
    if (c.pid_ns) {
        // A process of its own name, to tell this module's process list from the others'.
        std::string mark = m.dir + "/mark" + std::to_string(m.slot);
        if (!fs::exists(mark)) fs::create_symlink("/bin/sleep", mark);
        cfg << "[[service]]\nname = \"mark" << m.slot << "\"\ncommand = [\"" << mark
            << "\", \"3600\"]\n\n";
    }
    cfg << "[chassis]\nlisten = \"" << listen << "\"\npublic_key_file = \"" << m.pub
        << "\"\nsecret_key_file = \"" << m.sec << "\"\nsupervisor_key_files = [\"" << c.sup.pub << "\"";
    if (c.pair) cfg << ", \"" << c.standby.pub << "\"";
    cfg << "]\n";
    cfg << "\n" << c.module_toml << "\n" << m.extra_toml << "\n";
    write_file(m.config, cfg.str());
    std::error_code ec;
    fs::remove(m.socket, ec);
    fs::remove(m.log, ec);
    m.wrapper = wrapper_of(c, m, true);
    if (!launch_agent(m, err)) {
        err = "module " + std::to_string(m.slot) + ": " + err;
        return false;
    }
    return true;
}

// Waits until a launched module listens, and takes its endpoint from its log.
bool await_module(node &m, std::string &err) {
    if (!await_agent(m, err, [&] { return !logged_endpoint(m).empty(); })) {
        err = "module " + std::to_string(m.slot) + ": " + err;
        return false;
    }
    m.endpoint = logged_endpoint(m);
    return true;
}

} // namespace

bool start_module(chassis &c, node &m, std::string &err) {
    return launch_module(c, m, err) && await_module(m, err);
}

bool start_supervisor(chassis &c, node &sup, int slot_count, const std::string &extra,
                      const std::map<int, std::string> &key_of, std::string &err) {
    std::ostringstream cfg;
    // extra is written inside [chassis], and a pair's keys follow it, so it may hold plain keys
    // only: a table header in it would take those keys along. Whole tables go into sup.extra_toml,
    // written last. A pair pings with a 250 ms deadline, whatever ping_deadline_ms says.
    cfg << "[agent]\nslot = " << sup.slot << "\n\n[chassis]\nslot_count = " << slot_count
        << "\npublic_key_file = \"" << sup.pub << "\"\nsecret_key_file = \"" << sup.sec
        << "\"\ndeadline_ms = " << c.deadline_ms << "\nping_interval_ms = " << c.ping_interval_ms
        << "\nping_deadline_ms = " << (c.pair ? 250 : c.ping_deadline_ms) << "\n" << extra;
    // The other supervisor of a pair: reached as a module, and admitted as its supervisor.
    const node *other = nullptr;
    if (c.pair) {
        // Decided by slot, so the same function serves both supervisors: given the active it picks
        // the standby, and the reverse.
        other = sup.slot == c.sup.slot ? &c.standby : &c.sup;
        cfg << "active_slot = " << c.sup.slot << "\nstandby_slot = " << c.standby.slot << "\nlease_ms = " << c.lease_ms
            << "\nlisten = \"" << sup.listen << "\"\nsupervisor_key_files = [\"" << other->pub << "\"]\n";
    }
    // The supervisor's own slot is listed without endpoint or key, as nothing connects to it from
    // here.
    cfg << "\n[[chassis.module]]\nslot = " << sup.slot << "\ntype = " << int(sup.type) << "\n";
    if (other != nullptr)
        cfg << "\n[[chassis.module]]\nslot = " << other->slot << "\ntype = " << int(other->type) << "\nendpoint = \""
            << from_source(sup, other->listen) << "\"\npublic_key = \"" << other->key << "\"\n";
    // The endpoints must be known by now, so every module has to have been awaited before this
    // call. A key_of of {{3, k}} writes k for slot 3 and leaves the other modules their own keys.
    for (const node &m : c.modules) {
        auto k = key_of.find(m.slot);
        cfg << "\n[[chassis.module]]\nslot = " << m.slot << "\ntype = " << int(m.type)
            << "\nendpoint = \"" << from_source(sup, m.endpoint) << "\"\npublic_key = \""
            << (k != key_of.end() ? k->second : m.key) << "\"\n";
    }
    if (!sup.extra_toml.empty()) cfg << "\n" << sup.extra_toml << "\n";
    write_file(sup.config, cfg.str());
    std::error_code ec;
    fs::remove(sup.socket, ec);
    sup.wrapper = wrapper_of(c, sup, false);
    // Taken before the launch, so times measured from it include the agent's startup. Either
    // supervisor sets it: after start() of a pair it holds the standby's.
    c.sup_started = std::chrono::steady_clock::now();
    if (!start_agent(sup, err)) {
        err = "the supervisor in slot " + std::to_string(sup.slot) + ": " + err;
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
    if (c.pair) {
        int standby_slot = c.standby.slot != 0 ? c.standby.slot : 2;
        if (!make_node(c.standby, standby_slot, "sup" + std::to_string(standby_slot))) return false;
        c.standby.type = 1;
        for (node *s : {&c.sup, &c.standby}) {
            std::string at = s->source.empty() ? "127.0.0.1" : s->source;
            int port = free_port(at);
            if (port <= 0) {
                err = "no free port on " + at;
                return false;
            }
            s->listen = "tcp://" + at + ":" + std::to_string(port);
        }
    }
    c.net = 100 + getpid() % 100;
    for (auto [slot, type] : modules) {
        node m;
        if (!make_node(m, slot, "m" + std::to_string(slot))) return false;
        m.type = type;
        if (c.netns && !c.bridge && !make_netns(c, m, err)) {
            c.modules.push_back(m);
            return false;
        }
        m.listen = c.netns ? "tcp://" + ns_addr(c, slot) + ":*" : "tcp://127.0.0.1:*";
        c.modules.push_back(m);
    }
    if (c.bridge && !make_bridge(c, err)) return false;
    // All at once, then each waited for: a full chassis comes up in the time of a few agents.
    for (node &m : c.modules)
        if (!launch_module(c, m, err)) return false;
    for (node &m : c.modules)
        if (!await_module(m, err)) return false;
    if (!start_supervisor(c, c.sup, slot_count, "", {}, err)) return false;
    if (!c.pair) return true;
    // The configured active first holds its leases, as when it comes up before its standby: on
    // a loaded host its first asks can take longer than the standby's one lease of grace, and
    // the standby would win the cold start (which the pair allows, and its tests do not want).
    if (!wait_until([&] { return read_text(c.sup.log).find("now the active supervisor") != std::string::npos; })) {
        err = "the configured active supervisor never held its leases:\n" + read_text(c.sup.log);
        return false;
    }
    return start_supervisor(c, c.standby, slot_count, "", {}, err);
}

void stop(chassis &c) {
    std::vector<agent_process *> agents = {&c.sup};
    if (c.pair) agents.push_back(&c.standby);
    for (node &m : c.modules) agents.push_back(&m);
    // The agents end first, while the networks and the folder they use still exist.
    stop_agents(agents);
    if (c.bridge && !c.tag.empty())
        run({chassis_net_script(), "down", c.tag, c.dir + "/net"}, {}, "", std::chrono::seconds(120));
    for (node &m : c.modules) {
        if (!m.netns.empty() && !c.bridge) {
            // Deleting the host's end of a veth pair removes the end inside the namespace with it.
            run_quiet({"ip", "link", "delete", veth(m.slot, 'h')});
            run_quiet({"ip", "netns", "delete", m.netns});
        }
    }
    // When mkdtemp failed c.dir is empty; the prefix check keeps remove_all to folders this rig
    // made.
    if (c.dir.rfind("/tmp/rvchassis-rig-", 0) == 0) {
        std::error_code ec;
        fs::remove_all(c.dir, ec);
    }
}

std::set<long> pids_in(const std::string &out) {
    std::set<long> pids;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        long pid = 0;
        if (words >> pid) pids.insert(pid);
    }
    return pids;
}

// A figures row of one module in the report: the slot right-aligned in width, then three
// numbers (5 s, 1 min, 5 min in the CPU table; total, free, share in the memory table).
static bool has_row(const std::string &out, int slot, size_t width) {
    std::string num = std::to_string(slot);
    // Slot 3 in width 24 is 23 spaces and "3". The character after it must be a space, so a longer
    // number starting with the same digit is not taken for the slot.
    std::string lead = std::string(width - num.size(), ' ') + num;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(lead, 0) != 0 || line.size() == lead.size() || line[lead.size()] != ' ')
            continue;
        std::istringstream rest(line.substr(lead.size()));
        std::string word;
        int numbers = 0;
        bool only_numbers = true;
        while (rest >> word) {
            // used counts the characters stol took, and must cover the whole word: "12%" gives 2
            // of 3 and is no number. A word stol rejects throws and counts as 0 characters.
            size_t used = 0;
            try {
                std::stol(word, &used);
            } catch (...) {
                used = 0;
            }
            only_numbers = only_numbers && used == word.size();
            ++numbers;
        }
        if (only_numbers && numbers == 3) return true;
    }
    return false;
}
bool has_figures_row(const std::string &out, int slot) {
    // The two tables align the slot at different widths, and one row cannot match both: where
    // width 24 has the digit, width 26 wants a space.
    return has_row(out, slot, 24) && has_row(out, slot, 26);
}
int count_of(const std::string &out, const std::string &what) {
    int n = 0;
    // Moves on by one character, so overlapping matches count too: "aa" occurs twice in "aaa".
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
}

// Null for a slot without a module, the supervisors' included. The pointer goes into c.modules and
// holds only until that vector grows.
node *module(chassis &c, int slot) {
    for (node &m : c.modules)
        if (m.slot == slot) return &m;
    return nullptr;
}

int run_rvsh(const std::string &socket, const std::string &line, std::string &out,
             const std::function<void()> &meanwhile) {
    return run_rvsh_args(socket, {"-c", line}, out, meanwhile);
}

int run_rvsh_args(const std::string &socket, const std::vector<std::string> &args, std::string &out,
                  const std::function<void()> &meanwhile) {
    char tmpl[] = "/tmp/rvchassis-out-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return -1;
    close(fd);
    std::vector<std::string> argv = {rvsh_path(), "--socket", socket, "--library", runview_library()};
    argv.insert(argv.end(), args.begin(), args.end());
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
