// The pager.
#include "render/pager.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace rvsh {
namespace {

int g_terminal_length = -1;

constexpr const char PROMPT[] = "--More--";
constexpr const char ERASE_PROMPT[] = "\r\033[K";

bool write_all(pager &p, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(p.out_fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            p.failed = true;
            return false;
        }
        s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool page_full(const pager &p) { return p.page > 0 && p.lines >= p.page; }
bool screen_full(const pager &p) { return p.max_lines > 0 && p.lines >= p.max_lines; }

// Shows text from the start as far as the budget goes; returns how much was taken (shown or,
// past a full screen, dropped).
size_t show(pager &p, std::string_view text) {
    std::string out;
    size_t i = 0;
    for (; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (p.col == 0 && page_full(p)) break;
        if (p.col == 0 && screen_full(p)) {
            i = text.size(); // watch shows one screen; the rest of the pass is dropped
            break;
        }
        bool printing = c != '\n' && c != '\r' && c != '\t' && (c & 0xC0) != 0x80 && c >= 0x20;
        if (printing && p.col >= p.width) { // the terminal wraps here
            ++p.lines;
            p.col = 0;
            if (page_full(p) || screen_full(p)) {
                if (screen_full(p)) i = text.size();
                break;
            }
        }
        out += static_cast<char>(c);
        if (c == '\n') {
            ++p.lines;
            p.col = 0;
        } else if (c == '\t') {
            p.col = (p.col / 8 + 1) * 8;
        } else if (printing) {
            ++p.col;
        }
    }
    write_all(p, out);
    return i;
}

void show_held(pager &p) {
    size_t taken = show(p, p.held);
    p.held.erase(0, taken);
    if (!p.held.empty()) {
        p.waiting = true;
        write_all(p, PROMPT);
    }
}

} // namespace

void set_terminal_length(int lines) { g_terminal_length = lines; }
int terminal_length() { return g_terminal_length; }

int terminal_rows(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_row;
}

int terminal_columns(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

void pager_open(pager &p, int out_fd, int page, int max_lines) {
    p = pager{};
    p.out_fd = out_fd;
    p.page = page;
    p.max_lines = max_lines;
    int cols = terminal_columns(out_fd);
    p.width = cols > 0 ? cols : 80;
}

void pager_write(pager &p, std::string_view data) {
    p.held.append(data);
    if (!p.waiting) show_held(p);
}

pager_key pager_press(pager &p, char key) {
    if (!p.waiting) return pager_key::ignored;
    switch (key) {
    case ' ': p.lines = 0; break;
    case '\r':
    case '\n': p.lines = p.page - 1; break;
    case 'q':
    case 'Q': return pager_key::quit;
    default: return pager_key::ignored;
    }
    pager_clear_prompt(p);
    show_held(p);
    return pager_key::more;
}

void pager_clear_prompt(pager &p) {
    if (!p.waiting) return;
    write_all(p, ERASE_PROMPT);
    p.waiting = false;
}

bool key_mode_enter(key_mode &k, int fd) {
    if (k.on) return true;
    if (::tcgetattr(fd, &k.saved) != 0) return false;
    termios raw = k.saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return false;
    k.fd = fd;
    k.on = true;
    return true;
}

void key_mode_leave(key_mode &k) {
    if (!k.on) return;
    ::tcsetattr(k.fd, TCSANOW, &k.saved);
    k.on = false;
}

} // namespace rvsh
