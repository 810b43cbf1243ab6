// rvsh: one command from the command line (`rvsh show processes cpu`, `rvsh -c "..."`), or the
// interactive shell.
#include "link/agent_link.h"
#include "run/error_text.h"
#include "line/help.h"
#include "line/interactive.h"
#include "run/library.h"
#include "own/service_names.h"

#include <runview/host_transport.h>

#include <runview_version.h>

#include <CLI/CLI.hpp>
#include <algorithm>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What the command line asked for.
struct options {
    std::string command;
    std::vector<std::string> words;
    std::string socket;
    std::string library = rvsh::default_library_path();
    bool embedded = false;
    bool verbose = false;
    std::string complete_line; // --complete-words
    bool one_shot = false;     // a command given (-c or words): run it and exit
    rvsh::shell_settings settings;
};

void add_options(CLI::App &app, options &o) {
    app.add_option("-c,--command", o.command, "Run this command line and exit");
    app.add_option("--socket", o.socket, "The running agent's socket (no embedded agent when it does not answer)");
    app.add_flag("--embedded", o.embedded, "Run the agent inside rvsh, even when one runs on the socket");
    app.add_flag("-v,--verbose", o.verbose, "Say on standard error which agent answers");
    app.add_option("--vdc", o.settings.vdc, "The VDC the commands run in")->check(CLI::Range(1, 65535));
    app.add_flag("--no-queue", o.settings.no_queue, "Hold no queue for the command: the library binds one per exchange");
    app.add_flag("--json", o.settings.json, "Render the output's fields as JSON (as \"| json\")");
    app.add_option("--deadline", o.settings.deadline_ms, "Each exchange's deadline in milliseconds (default 10000)")
        ->check(CLI::Range(1, 3600000));
    app.add_option("--max-rows", o.settings.max_rows,
                   "The rows one command's listings may hold; a listing going on past them is cut and "
                   "said incomplete (default " + std::to_string(rvsh::DEFAULT_MAX_ROWS) + ")")
        ->check(CLI::Range(1u, 4294967295u));
    app.add_option("--library", o.library, "The command library (default: $RVSH_LIBRARY, else librunview.so.1 in the library folder beside rvsh)");
    app.add_option("words", o.words, "The command's words, e.g. show processes cpu");
    app.set_version_flag("--version", std::string("rvsh ") + RUNVIEW_VERSION_TEXT);
    // For the shell's completion script: the command words that complete the line's last word.
    app.add_option("--complete-words", o.complete_line)->group("");
    app.positionals_at_end(false);
}

// Reads the command line into o; -1 to go on, else the exit status (--help, --version, a bad line).
int parse_options(int argc, char **argv, options &o) {
    CLI::App app{"rvsh: the runview shell. Runs one command given as words or with -c, or reads commands "
                 "interactively.",
                 "rvsh"};
    add_options(app, o);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) { // --help, --version
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::ostringstream out, why; // the words quoted may hold anything
        app.exit(e, out, why);
        std::fputs(out.str().c_str(), stdout);
        rvsh::print_error("%s", why.str().c_str());
        return 2; // a bad command line
    }
    if (app.count("--complete-words") > 0) {
        // Service names come from the agent on the socket (the embedded agent runs none).
        rvsh::service_names_from(!o.socket.empty() ? o.socket : rvsh::default_socket(), 0);
        for (const std::string &w : rvsh::completion_words(o.complete_line)) std::printf("%s\n", w.c_str());
        return 0;
    }
    if (!o.command.empty() && !o.words.empty()) {
        rvsh::print_error("rvsh: give the command either with -c or as words, not both\n");
        return 2;
    }
    if (app.count("-c") == 0 && o.words.empty()) return -1; // interactive
    if (o.command.empty()) {
        for (const std::string &w : o.words) o.command += (o.command.empty() ? "" : " ") + w;
    }
    o.one_shot = true;
    return -1;
}

// Which agent answers: the named socket, the default one when an agent answers there, or the
// agent library inside rvsh when there is no agent at all at the default socket. true and
// use_embedded set, or false when no agent may answer (said).
bool choose_agent(const options &o, bool &use_embedded) {
    use_embedded = o.embedded;
    if (o.embedded || !rvsh::embedded_available()) {
        if (o.verbose && o.embedded) rvsh::print_error("rvsh: the agent inside rvsh answers (--embedded)\n");
        return true;
    }
    const std::string &path = o.settings.socket_path;
    // An agent busy with many clients answers its ping late, though it answers: it is given
    // as long as each of the command's exchanges would be.
    int deadline = o.settings.deadline_ms > 0 ? o.settings.deadline_ms : rvsh::DEFAULT_DEADLINE_MS;
    rvsh::agent_answer who = rvsh::probe_agent(path, std::max(rvsh::PROBE_MS, deadline));
    bool named = !o.socket.empty();
    switch (who.kind) {
    case rvsh::agent_answer::ANSWERS:
        if (o.verbose)
            rvsh::print_error("rvsh: the agent at %s answers (pid %d, uid %u)\n", path.c_str(),
                              static_cast<int>(who.pid), static_cast<unsigned>(who.uid));
        return true;
    case rvsh::agent_answer::NONE:
        if (named) break;
        use_embedded = true;
        if (o.verbose) rvsh::print_error("rvsh: %s: the agent inside rvsh answers\n", who.why.c_str());
        return true;
    case rvsh::agent_answer::UNTRUSTED:
        if (named) break;
        // Somebody else's folder or socket at the default path is never this user's agent
        // (which refuses such a folder): say so, and answer with real figures all the same.
        rvsh::print_error("rvsh: %s; the agent inside rvsh answers instead\n", who.why.c_str());
        use_embedded = true;
        return true;
    case rvsh::agent_answer::SILENT:
        // An agent that does not answer is never replaced by the embedded one: its services,
        // exit log and VDCs would silently go missing.
        break;
    }
    rvsh::print_error("rvsh: %s\n", who.why.c_str());
    return false;
}

// The library loaded and the agent chosen (the embedded one started for an interactive shell);
// 0, or the exit status when that failed (said).
int set_up(options &o, bool &use_embedded) {
    std::string err;
    if (!rvsh::library_open(o.library, err)) {
        rvsh::print_error("rvsh: %s\n", err.c_str());
        return 1;
    }
    if (o.embedded && !rvsh::embedded_available()) {
        rvsh::print_error("rvsh: this rvsh was built without the agent library; --embedded is not available\n");
        return 1;
    }
    o.settings.socket_path = !o.socket.empty() ? o.socket : rvsh::default_socket();
    // Every exchange of the shell's own keeps the deadline too, its waits for room included.
    if (o.settings.deadline_ms > 0) rvp::transport_set_deadline_ms(o.settings.deadline_ms);
    if (!choose_agent(o, use_embedded)) return 1;
    if (use_embedded) {
        // One command: its process runs the agent and calls it directly. Several: the shell
        // keeps one agent for all of them.
        o.settings.mode = o.one_shot ? rvsh::agent_mode::embedded_child : rvsh::agent_mode::embedded_relay;
        if (!o.one_shot && !rvsh::start_agent_server(err)) {
            rvsh::print_error("rvsh: cannot start the embedded agent: %s\n", err.c_str());
            return 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    options o;
    int status = parse_options(argc, argv, o);
    if (status >= 0) return status;
    bool use_embedded = false;
    status = set_up(o, use_embedded);
    if (status != 0) return status;
    // Tab and '?' after "restart service" name the running agent's services.
    rvsh::service_names_from(use_embedded ? std::string() : o.settings.socket_path, o.settings.deadline_ms);
    if (!o.one_shot) return rvsh::interactive_loop(o.settings);
    rvsh::runner_init();
    return rvsh::run_line(o.command, o.settings, "rvsh: ").status;
}
