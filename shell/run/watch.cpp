// "| watch S": a show command run again and again, redrawn in place on a terminal.
#include "run/runner.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

namespace rvsh {
namespace {

constexpr const char CLEAR_SCREEN[] = "\033[H\033[2J";

void write_text(const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(1, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// "Every 2s: show processes   pass 3   2026-12-23 20:10:01 +0000"
std::string heading(const pipeline &line, unsigned pass) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &tm);
    return "Every " + std::to_string(line.watch_seconds) + "s: " + line.cmd.words + "   pass " + std::to_string(pass) +
           "   " + when + "\n\n";
}

// Waits the interval: 0 when it passed, else how the wait ended (a signal, or q).
run_result wait_interval(unsigned seconds, bool keys) {
    run_result res;
    struct timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        long left = static_cast<long>(seconds) * 1000 - elapsed;
        if (left <= 0) return res;
        if (runner_take_interrupt(res)) return res;
        pollfd p[2] = {{runner_signal_fd(), POLLIN, 0}, {0, POLLIN, 0}};
        int n = ::poll(p, keys ? 2 : 1, static_cast<int>(left));
        if (n > 0 && keys && (p[1].revents & (POLLIN | POLLHUP)) != 0) {
            char key = 'q';
            if (::read(0, &key, 1) < 0 && errno == EINTR) continue;
            if (key == 'q' || key == 'Q') {
                res.quit = true;
                return res;
            }
        }
    }
}

} // namespace

run_result run_watch(const pipeline &line, const shell_settings &settings) {
    bool tty = ::isatty(1) == 1 && ::isatty(0) == 1;
    key_mode keys;
    if (tty) key_mode_enter(keys, 0);
    run_result res;
    for (unsigned pass = 1;; ++pass) {
        output_plan plan;
        plan.note_in_output = tty;
        if (tty) {
            int rows = terminal_rows(1);
            plan.through_shell = true;
            plan.keys_always = true;
            plan.max_lines = rows > 3 ? rows - 3 : 1; // the heading takes two lines, the cursor one
            write_text(CLEAR_SCREEN);
        }
        write_text(heading(line, pass));
        run_result r = run_pass(line, settings, plan, keys);
        if (r.interrupted || r.quit) {
            res = r;
            break;
        }
        res.status = r.status;
        run_result w = wait_interval(line.watch_seconds, tty);
        if (w.interrupted || w.quit) {
            res = w;
            break;
        }
    }
    key_mode_leave(keys);
    if (res.quit) res.status = 0;
    if (tty) write_text("\n");
    return res;
}

} // namespace rvsh
