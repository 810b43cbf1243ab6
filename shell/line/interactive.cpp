// libedit front end.
#include "line/interactive.h"

#include "link/agent_link.h"
#include "run/error_text.h"
#include "line/help.h"

#include <histedit.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <iostream>

namespace rvsh {
namespace {

const char *prompt(EditLine *) { return "rvsh# "; }

std::string before_cursor(EditLine *el) {
    const LineInfo *li = el_line(el);
    return std::string(li->buffer, static_cast<size_t>(li->cursor - li->buffer));
}

// '?': the help of the word at the cursor; the line stays as it was.
unsigned char on_help(EditLine *el, int) {
    std::string text = help_text(before_cursor(el));
    std::fputs("?\n", stdout);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return CC_REDISPLAY;
}

unsigned char on_complete(EditLine *el, int) {
    completion c = complete_word(before_cursor(el));
    if (!c.insert.empty()) return el_insertstr(el, c.insert.c_str()) == 0 ? CC_REFRESH : CC_ERROR;
    if (c.choices.empty()) return CC_ERROR;
    std::fputs("\n", stdout);
    std::fputs(c.choices.c_str(), stdout);
    std::fflush(stdout);
    return CC_REDISPLAY;
}

std::string history_path() {
    const char *env = std::getenv("RVSH_HISTFILE");
    if (env != nullptr) return env; // empty: no history file
    const char *home = std::getenv("HOME");
    return home != nullptr && home[0] != '\0' ? std::string(home) + "/.rvsh_history" : std::string();
}

// The shell's own commands: "terminal length N".
run_result run_own(const pipeline &line) {
    run_result res;
    if (line.cmd.words.rfind("terminal length", 0) == 0 && !line.cmd.params.empty())
        set_terminal_length(static_cast<int>(line.cmd.params.front().second));
    return res;
}

// In a session on an agent's socket: a notice on standard error when the agent that answers is
// not the one that answered before (it died, or another took its socket), so that a change never
// goes unseen.
struct agent_watch {
    bool on = false;
    agent_answer last;
};

agent_watch watch_agent(const shell_settings &settings) {
    agent_watch w;
    if (settings.mode != agent_mode::socket) return w;
    w.on = true;
    w.last = probe_agent(settings.socket_path, PROBE_MS);
    return w;
}

void check_agent(agent_watch &w, const shell_settings &settings) {
    if (!w.on) return;
    std::string notice = agent_change_notice(settings.socket_path, PROBE_MS, w.last);
    if (!notice.empty()) print_error("%% %s\n", notice.c_str());
}

bool is_exit(const std::string &line) {
    std::vector<token> t;
    std::string err;
    return tokenize(line, t, err) && t.size() == 1 && (t[0].text == "exit" || t[0].text == "quit");
}

// Commands from a pipe or a file, one per line, without editing. The status is the last failed
// line's, 0 when every line succeeded.
int plain_loop(const shell_settings &settings) {
    std::string line;
    int status = 0;
    agent_watch watch = watch_agent(settings);
    while (std::getline(std::cin, line)) {
        if (is_exit(line)) break;
        if (line.find_first_not_of(" \t") != std::string::npos) check_agent(watch, settings);
        run_result r = run_line(line, settings, "% ");
        // A script learns that a line failed even when later ones succeed.
        if (r.status != 0) status = r.status;
        if (r.shell_signal != 0) break;
    }
    return status;
}

} // namespace

run_result run_line(const std::string &text, const shell_settings &settings, const char *prefix) {
    run_result res;
    std::vector<token> tokens;
    std::string err;
    if (!tokenize(text, tokens, err)) {
        print_error("%s%s\n", prefix, err.c_str());
        res.status = 2;
        return res;
    }
    if (tokens.empty()) return res;
    // A trailing '?' asks for help there, as the key does at the prompt.
    const std::string &last = tokens.back().text;
    if (!tokens.back().pipe && !last.empty() && last.back() == '?') {
        std::string before = text.substr(0, text.rfind('?'));
        std::fputs(help_text(before).c_str(), stdout);
        return res;
    }
    pipeline line;
    size_t bad_at = std::string::npos;
    bool ok = parse_pipeline(tokens, line, err, &bad_at);
    if (ok && settings.json && !line.json()) {
        if (line.filters.empty()) line.filters.push_back(filter{filter::json, {}, nullptr, 0});
        else ok = false, err = "\"--json\" cannot be combined with other filters";
    }
    if (!ok) {
        // The line again with a caret under the word at fault, as a switch's shell marks it.
        if (bad_at != std::string::npos && text.find('\n') == std::string::npos)
            print_error("%*s%s\n%*s^\n", static_cast<int>(std::strlen(prefix)), "", text.c_str(),
                        static_cast<int>(std::strlen(prefix) + bad_at), "");
        print_error("%s%s\n", prefix, err.c_str());
        res.status = 2;
        return res;
    }
    if (line.shell_own()) return run_own(line);
    return run_command(line, settings);
}

int interactive_loop(const shell_settings &settings) {
    runner_init();
    if (!::isatty(0)) return plain_loop(settings);

    EditLine *el = el_init("rvsh", stdin, stdout, stderr);
    History *hist = history_init();
    HistEvent ev;
    history(hist, &ev, H_SETSIZE, 1000);
    history(hist, &ev, H_SETUNIQUE, 1);
    std::string hist_file = history_path();
    if (!hist_file.empty()) history(hist, &ev, H_LOAD, hist_file.c_str());

    el_set(el, EL_EDITOR, "emacs");
    el_set(el, EL_SIGNAL, 1);
    el_set(el, EL_PROMPT, prompt);
    el_set(el, EL_HIST, history, hist);
    el_set(el, EL_ADDFN, "rvsh-complete", "Complete the word", on_complete);
    el_set(el, EL_ADDFN, "rvsh-help", "Show what may come next", on_help);
    el_set(el, EL_BIND, "^I", "rvsh-complete", nullptr);
    el_set(el, EL_BIND, "?", "rvsh-help", nullptr);

    int status = 0;
    agent_watch watch = watch_agent(settings);
    for (;;) {
        int count = 0;
        errno = 0;
        const char *got = el_gets(el, &count);
        int sig = runner_take_signal();
        if (sig == SIGTERM || sig == SIGHUP) break;
        if (got == nullptr || count <= 0) {
            if (sig != 0 || errno == EINTR) { // ctrl-c at the prompt: a fresh line
                std::fputs("\n", stdout);
                el_reset(el);
                continue;
            }
            std::fputs("\n", stdout);
            break; // end of input
        }
        std::string line(got, static_cast<size_t>(count));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        history(hist, &ev, H_ENTER, line.c_str());
        if (is_exit(line)) break;
        check_agent(watch, settings);
        run_result r = run_line(line, settings, "% ");
        status = r.status;
        if (r.interrupted && r.shell_signal == 0) std::fputs("\n", stdout);
        std::fflush(stdout);
        if (r.shell_signal != 0) break;
    }
    if (!hist_file.empty()) history(hist, &ev, H_SAVE, hist_file.c_str());
    history_end(hist);
    el_end(el);
    return status;
}

} // namespace rvsh
