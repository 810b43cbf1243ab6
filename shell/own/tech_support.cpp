// show tech-support: one .tar.gz for a support case. Every show command of the table, as text
// and as JSON, run by a child rvsh on this node's agent (and the module variants for each
// module), the agent's configuration without its secrets, and of each module its version, its
// recent events and its cores, each module within a time limit of its own. One progress line a
// step on the console; the archive's path at the end. Root or the agent's admin group only.
#include "grammar/command_table.h"
#include "own/own_commands.h"
#include "own/own_fields.h"
#include "own/tech_archive.h"

#include <runview/host_services.h>
#include <runview/host_transport.h>
#include <runview/records.h>
#include <runview/rv_errors.h>
#include <runview_version.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <functional>
#include <map>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace rvsh {
namespace {

using clock = std::chrono::steady_clock;

constexpr auto COMMAND_TIME_LIMIT = std::chrono::seconds(30); // one command of this node
constexpr auto MODULE_TIME_LIMIT = std::chrono::seconds(60);  // every step of one module together
constexpr size_t OUTPUT_LIMIT = 16u << 20;                    // of one command: more is cut

struct step_result {
    std::string text;
    bool ok = true;
    std::string note; // "done", "exit status 1", "timed out"
};

// The rvsh that runs this command, with the same library and the same agent.
struct child_shell {
    std::string exe, library, socket;
    bool embedded = false;
};

std::string self_exe() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string loaded_library() {
    Dl_info info{};
    void *sym = reinterpret_cast<void *>(library_handler("runview_cli_show_proc"));
    if (sym == nullptr || dladdr(sym, &info) == 0 || info.dli_fname == nullptr) return "";
    return info.dli_fname;
}

// One command line through a child rvsh, its output (standard output and error) read until it
// ends or the deadline, when it is killed.
step_result run_line(const child_shell &sh, const std::string &line, clock::time_point deadline) {
    step_result r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {"", false, std::string("pipe: ") + std::strerror(errno)};
    std::vector<std::string> args = {sh.exe, "--library", sh.library};
    if (sh.embedded) args.push_back("--embedded");
    else args.insert(args.end(), {"--socket", sh.socket});
    args.insert(args.end(), {"-c", line});
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return {"", false, std::string("fork: ") + std::strerror(errno)};
    }
    bool timed_out = false;
    char buf[65536];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (r.text.size() < OUTPUT_LIMIT) r.text.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return {r.text, false, "timed out"};
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A command that has nothing to show (no cores, a standby) ends with 1 and says why: kept.
    r.note = code == 0 ? "done" : "exit status " + std::to_string(code);
    return r;
}

std::string file_name(const std::string &line) {
    std::string out;
    for (char c : line) out += c == ' ' ? '-' : c;
    return out;
}

struct job {
    std::string name;  // what the progress line says
    std::string entry; // the archive's file ("slot-1/show-version"): .txt and .json, or as named
    std::string line;  // a command line for the child rvsh; empty: fill is called
    std::function<step_result()> fill;
    clock::time_point deadline;
    bool json = true;
};

std::string module_version_text(const rvp::agent_details &d) {
    return "Agent version: " + d.version + "\nHost: " + d.host + "\nKernel: " + d.kernel + "\nStarted: " +
           local_time_text(d.started_at, true) + "\nUptime: " + duration_text(d.uptime_ms / 1000) + "\n";
}

std::string events_text(const std::vector<rvp::event_entry> &events) {
    std::string out;
    for (const rvp::event_entry &e : events)
        out += local_time_text(e.time_us / 1000000, true) + "  " + e.kind + "  " + e.message + "  [" + e.fields + "]\n";
    return out.empty() ? "No events are recorded.\n" : out;
}

std::string cores_text(const std::vector<rvp::core_file> &cores) {
    std::string out;
    for (const rvp::core_file &c : cores)
        out += c.service + "  " + std::to_string(c.pid) + "  " + local_time_text(c.time, false) + "  " +
               std::to_string(c.size) + "  " + c.path + "\n";
    return out.empty() ? "No core files are kept.\n" : out;
}

// Every show command of the table for this node; the module variants for each module.
std::vector<job> local_jobs(const std::vector<chassis_node> &nodes, uint32_t own_slot) {
    std::vector<job> jobs;
    std::string dir = "slot-" + std::to_string(own_slot) + "/";
    for (const command_entry &c : commands()) {
        std::string words = c.words;
        if (words.rfind("show ", 0) != 0 || c.handler == nullptr || words == "show tech-support" ||
            words.find("tech-support") != std::string::npos)
            continue;
        size_t slot_at = words.find("<slot>");
        if (words.find('<') == std::string::npos) {
            jobs.push_back({words, dir + file_name(words), words, nullptr, {}, true});
        } else if (slot_at != std::string::npos) {
            for (const chassis_node &n : nodes) {
                if (n.node == NODE_LOCAL) continue;
                std::string line = words.substr(0, slot_at) + std::to_string(n.slot) + words.substr(slot_at + 6);
                jobs.push_back({line, "slot-" + std::to_string(n.slot) + "/" + file_name(line), line, nullptr, {}, true});
            }
        }
        // A command of one process id has no process to name here; the exit log's details give
        // every entry's files.
    }
    return jobs;
}

} // namespace

int show_tech_support(cmd_paraminfo *ctx) {
    rxhandle rx = cmd_paraminfo_to_rxhandle(ctx);
    std::string path;
    for (uint8_t i = 0; i < ctx->param_count; ++i) {
        if (ctx->params[i] != nullptr && ctx->params[i]->id == SHELL_PARAM_PATH)
            path = static_cast<const char *>(ctx->params[i]->value);
    }
    std::string state_dir, config_text;
    int rc = rvp::support_config(ctx->q_handle, state_dir, config_text);
    if (rc == RVE_NOT_PERMITTED) {
        std::printf("%% show tech-support: only root or the agent's admin group may gather it\n");
        return 1;
    }
    if (rc != 0) {
        if (rvp::transport_faults().failed == 0) std::printf("%% show tech-support: the agent cannot tell: %s\n", syserr2str(rc));
        return 1;
    }
    rvp::agent_details d;
    if (!agent_details_or_say(ctx, d)) return 1;
    if (path.empty()) {
        char stamp[32];
        time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
        path = (state_dir.empty() ? std::string(".") : state_dir) + "/tech-support-" + (d.host.empty() ? "host" : d.host) +
               "-" + stamp + ".tar.gz";
    }
    child_shell sh{self_exe(), loaded_library(), d.embedded ? "" : rvp::transport_socket_path(), d.embedded};
    if (sh.exe.empty() || sh.library.empty()) {
        std::printf("%% show tech-support: cannot find this shell's own program and library to run the commands\n");
        return 1;
    }
    tech_archive out;
    std::string err;
    if (!tech_archive_open(out, path, err)) {
        std::printf("%% show tech-support: %s (choose another place: show tech-support file PATH)\n", err.c_str());
        return 1;
    }
    std::vector<chassis_node> nodes = d.on_sup != 0 ? chassis_nodes(ctx, d) : std::vector<chassis_node>{{d.slot, NODE_LOCAL, true}};
    std::vector<job> jobs = local_jobs(nodes, d.slot);
    // Each module's own: its version, its recent events and its cores, asked through this agent.
    for (const chassis_node &n : nodes) {
        if (n.node == NODE_LOCAL) continue;
        std::string dir = "slot-" + std::to_string(n.slot) + "/";
        uint32_t q = ctx->q_handle, node = n.node;
        jobs.push_back({"slot " + std::to_string(n.slot) + ": version", dir + "version.txt", "", [q, node] {
                            rvp::agent_details m;
                            int r = rvp::agent_details_of(q, node, m);
                            return r == 0 ? step_result{module_version_text(m), true, "done"} : step_result{"", false, syserr2str(r)};
                        }, {}, false});
        jobs.push_back({"slot " + std::to_string(n.slot) + ": logging", dir + "logging.txt", "", [q, node] {
                            std::vector<rvp::event_entry> ev;
                            int r = rvp::events_list(q, node, ev);
                            return r == 0 ? step_result{events_text(ev), true, "done"} : step_result{"", false, syserr2str(r)};
                        }, {}, false});
        jobs.push_back({"slot " + std::to_string(n.slot) + ": cores", dir + "cores.txt", "", [q, node] {
                            std::vector<rvp::core_file> cores;
                            int r = rvp::cores_list(q, node, cores);
                            return r == 0 ? step_result{cores_text(cores), true, "done"} : step_result{"", false, syserr2str(r)};
                        }, {}, false});
    }
    std::string manifest = "runview " RUNVIEW_VERSION_TEXT "\nshow tech-support of slot " + std::to_string(d.slot) +
                           " (" + d.host + ") at " + local_time_text(static_cast<int64_t>(std::time(nullptr)), true) + "\n\n";
    size_t total = jobs.size() + 1;
    size_t done = 0;
    bool failed = false;
    auto progress = [&](const std::string &name, const std::string &note, clock::time_point since) {
        double s = std::chrono::duration<double>(clock::now() - since).count();
        std::printf("[%zu/%zu] %s: %s (%.1f s)\n", ++done, total, name.c_str(), note.c_str(), s);
        std::fflush(stdout);
        manifest += name + ": " + note + "\n";
    };
    {
        auto since = clock::now();
        bool ok = tech_archive_add(out, "config/rvagent.toml", config_text, err);
        failed = failed || !ok;
        progress("configuration (secrets left out)", ok ? "done" : err, since);
    }
    // The module's limit runs from its first step on.
    std::map<std::string, clock::time_point> module_deadline;
    for (job &j : jobs) {
        auto since = clock::now();
        std::string dir = j.entry.substr(0, j.entry.find('/'));
        clock::time_point deadline = since + COMMAND_TIME_LIMIT;
        if (dir != "slot-" + std::to_string(d.slot)) {
            auto at = module_deadline.emplace(dir, since + MODULE_TIME_LIMIT).first;
            if (since >= at->second) {
                progress(j.name, "skipped: the module's time limit passed", since);
                failed = true;
                continue;
            }
            deadline = std::min(deadline, at->second);
        }
        step_result r = j.fill ? j.fill() : run_line(sh, j.line, deadline);
        std::string note = r.note;
        if (j.fill) {
            failed = failed || !r.ok;
            if (r.ok && !tech_archive_add(out, j.entry, r.text, err)) note = err;
        } else {
            failed = failed || note == "timed out";
            if (!tech_archive_add(out, j.entry + ".txt", r.text, err)) note = err;
            if (j.json && note != "timed out") {
                step_result js = run_line(sh, j.line + " | json", deadline);
                if (!tech_archive_add(out, j.entry + ".json", js.text, err)) note = err;
                else if (js.note == "timed out") note += ", its JSON timed out";
            }
        }
        progress(j.name, note, since);
    }
    if (!tech_archive_add(out, "manifest.txt", manifest, err) || !tech_archive_close(out, true, err)) {
        std::printf("%% show tech-support: %s\n", err.c_str());
        std::string ignored;
        tech_archive_close(out, false, ignored);
        return 1;
    }
    cmd_prt_arg a;
    cmd_prt_arg_make(&a, own_tag(FIELD_TECH_ARCHIVE), path.c_str(), static_cast<uint32_t>(path.size() + 1));
    cmd_prt(rx, "Tech-support archive: %s\n", &a);
    return cmd_prt_send(rx) == 0 && !failed ? 0 : 1;
}

} // namespace rvsh
