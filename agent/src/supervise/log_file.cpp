// The log file of each exit-log entry: its name under the state directory and what it says.
#include "exit_log.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rva {
namespace {

std::string time_text(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    tm parts{};
    char text[64];
    localtime_r(&tt, &parts);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &parts);
    return text;
}

// The file name part of a service name: letters, digits, '-', '.', and '_' for the rest.
std::string file_safe(const std::string &name) {
    std::string out = name;
    for (char &c : out) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.';
        if (!ok) c = '_';
    }
    return out;
}

} // namespace

std::string log_file_path(const std::string &log_dir, const exit_entry &e) {
    char file[128];
    std::snprintf(file, sizeof file, "/%llx_%s.log", static_cast<unsigned long long>(e.id),
                  file_safe(e.name).c_str());
    return log_dir + file;
}

std::string wait_status_text(int status) {
    char text[128];
    if (WIFEXITED(status)) {
        std::snprintf(text, sizeof text, "Exit status: %d", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        std::snprintf(text, sizeof text, "Killed by signal %d (%s)", WTERMSIG(status),
                      sigdescr_np(WTERMSIG(status)) != nullptr ? sigdescr_np(WTERMSIG(status)) : "unknown");
    } else {
        std::snprintf(text, sizeof text, "Ended with wait status 0x%x", static_cast<unsigned>(status));
    }
    return text;
}

void write_log_file(const exit_entry &e, uint32_t start_count, int64_t started_at,
                    const std::string &tail) {
    int fd = open(e.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text;
    text += "Service: " + e.name + "\n";
    text += "PID: " + std::to_string(e.pid) + "\n";
    text += "VDC: " + std::to_string(e.vdc) + "\n";
    text += "Start count: " + std::to_string(start_count) + "\n";
    text += "Started: " + time_text(started_at) + "\n";
    text += "Exited: " + time_text(e.time) + "\n";
    text += wait_status_text(e.wait_status) + "\n";
    text += std::string("Core dumped: ") + (e.core ? "yes" : "no") + "\n";
    if (e.core) text += "Core file: " + (e.core_path.empty() ? "none, " + e.core_note : e.core_path) + "\n";
    text += std::string("Stack: ") + (e.stack ? "yes" : "no") + "\n";
    text += "Last output (" + std::to_string(tail.size()) + " bytes):\n";
    text += tail;
    if (!tail.empty() && tail.back() != '\n') text += "\n";
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n <= 0 && errno != EINTR) break;
        if (n > 0) off += static_cast<size_t>(n);
    }
    close(fd);
}

} // namespace rva
