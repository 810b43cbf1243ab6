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

int main(int argc, char **argv) {
    CLI::App app{"rvsh: the runview shell. Runs one command given as words or with -c, or reads commands "
                 "interactively.",
                 "rvsh"};
    std::string command;
    std::vector<std::string> words;
    std::string socket;
    std::string library = rvsh::default_library_path();
    bool embedded = false;
    bool verbose = false;
    rvsh::shell_settings settings;
    app.add_option("-c,--command", command, "Run this command line and exit");
    app.add_option("--socket", socket, "The running agent's socket (no embedded agent when it does not answer)");
    app.add_flag("--embedded", embedded, "Run the agent inside rvsh, even when one runs on the socket");
    app.add_flag("-v,--verbose", verbose, "Say on standard error which agent answers");
    app.add_option("--vdc", settings.vdc, "The VDC the commands run in")->check(CLI::Range(1, 65535));
    app.add_flag("--no-queue", settings.no_queue, "Hold no queue for the command: the library binds one per exchange");
    app.add_flag("--json", settings.json, "Render the output's fields as JSON (as \"| json\")");
    app.add_option("--deadline", settings.deadline_ms, "Each exchange's deadline in milliseconds (default 10000)")
        ->check(CLI::Range(1, 3600000));
    app.add_option("--max-rows", settings.max_rows,
                   "The rows one command's listings may hold; a listing going on past them is cut and "
                   "said incomplete (default " + std::to_string(rvsh::DEFAULT_MAX_ROWS) + ")")
        ->check(CLI::Range(1u, 4294967295u));
    app.add_option("--library", library, "The command library (default: $RVSH_LIBRARY, else librunview.so.1 in the library folder beside rvsh)");
    app.add_option("words", words, "The command's words, e.g. show processes cpu");
    app.set_version_flag("--version", std::string("rvsh ") + RUNVIEW_VERSION_TEXT);
    // For the shell's completion script: the command words that complete the line's last word.
    std::string complete_line;
    app.add_option("--complete-words", complete_line)->group("");
    app.positionals_at_end(false);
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
        rvsh::service_names_from(!socket.empty() ? socket : rvsh::default_socket(), 0);
        for (const std::string &w : rvsh::completion_words(complete_line)) std::printf("%s\n", w.c_str());
        return 0;
    }
    if (!command.empty() && !words.empty()) {
        rvsh::print_error("rvsh: give the command either with -c or as words, not both\n");
        return 2;
    }
    bool one_shot = app.count("-c") > 0 || !words.empty();
    if (command.empty()) {
        for (const std::string &w : words) command += (command.empty() ? "" : " ") + w;
    }

    std::string err;
    if (!rvsh::library_open(library, err)) {
        rvsh::print_error("rvsh: %s\n", err.c_str());
        return 1;
    }

    // Where the exchanges go: the named socket, the default one when an agent answers there,
    // or the agent library inside rvsh when there is no agent at all at the default socket.
    if (embedded && !rvsh::embedded_available()) {
        rvsh::print_error("rvsh: this rvsh was built without the agent library; --embedded is not available\n");
        return 1;
    }
    settings.socket_path = !socket.empty() ? socket : rvsh::default_socket();
    // Every exchange of the shell's own keeps the deadline too, its waits for room included.
    if (settings.deadline_ms > 0) rvp::transport_set_deadline_ms(settings.deadline_ms);
    bool use_embedded = embedded;
    if (!embedded && rvsh::embedded_available()) {
        // An agent busy with many clients answers its ping late, though it answers: it is given
        // as long as each of the command's exchanges would be.
        rvsh::agent_answer who =
            rvsh::probe_agent(settings.socket_path, std::max(rvsh::PROBE_MS, settings.deadline_ms > 0 ? settings.deadline_ms : rvsh::DEFAULT_DEADLINE_MS));
        bool named = !socket.empty();
        switch (who.kind) {
        case rvsh::agent_answer::ANSWERS:
            if (verbose)
                rvsh::print_error("rvsh: the agent at %s answers (pid %d, uid %u)\n", settings.socket_path.c_str(),
                             static_cast<int>(who.pid), static_cast<unsigned>(who.uid));
            break;
        case rvsh::agent_answer::NONE:
            if (named) {
                rvsh::print_error("rvsh: %s\n", who.why.c_str());
                return 1;
            }
            use_embedded = true;
            if (verbose) rvsh::print_error("rvsh: %s: the agent inside rvsh answers\n", who.why.c_str());
            break;
        case rvsh::agent_answer::UNTRUSTED:
            if (named) {
                rvsh::print_error("rvsh: %s\n", who.why.c_str());
                return 1;
            }
            // Somebody else's folder or socket at the default path is never this user's agent
            // (which refuses such a folder): say so, and answer with real figures all the same.
            rvsh::print_error("rvsh: %s; the agent inside rvsh answers instead\n", who.why.c_str());
            use_embedded = true;
            break;
        case rvsh::agent_answer::SILENT:
            // An agent that does not answer is never replaced by the embedded one: its services,
            // exit log and VDCs would silently go missing.
            rvsh::print_error("rvsh: %s\n", who.why.c_str());
            return 1;
        }
    } else if (verbose && embedded) {
        rvsh::print_error("rvsh: the agent inside rvsh answers (--embedded)\n");
    }
    if (use_embedded) {
        // One command: its process runs the agent and calls it directly. Several: the shell
        // keeps one agent for all of them.
        settings.mode = one_shot ? rvsh::agent_mode::embedded_child : rvsh::agent_mode::embedded_relay;
        if (!one_shot && !rvsh::start_agent_server(err)) {
            rvsh::print_error("rvsh: cannot start the embedded agent: %s\n", err.c_str());
            return 1;
        }
    }

    // Tab and '?' after "restart service" name the running agent's services.
    rvsh::service_names_from(use_embedded ? std::string() : settings.socket_path, settings.deadline_ms);
    if (!one_shot) return rvsh::interactive_loop(settings);
    rvsh::runner_init();
    return rvsh::run_line(command, settings, "rvsh: ").status;
}
