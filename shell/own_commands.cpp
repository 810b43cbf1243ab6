// Finding the shell's own handlers by name, and the texts they share.
#include "own_commands.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace rvsh {
namespace {

// Maps the handler names of the shell's own commands to their functions, and turns durations and
// times into the texts those commands show. A name outside the table gives null.
struct own_entry {
    const char *name;
    handler_fn fn;
};

const own_entry kOwn[] = {
    {"rvsh_show_services", show_services}, {"rvsh_start_service", start_service},
    {"rvsh_stop_service", stop_service},   {"rvsh_restart_service", restart_service},
    {"rvsh_show_agent", show_agent},
};

} // namespace

handler_fn own_handler(const char *name) {
    if (name == nullptr) return nullptr;
    for (const own_entry &e : kOwn) {
        if (std::strcmp(e.name, name) == 0) return e.fn;
    }
    return nullptr;
}

std::string duration_text(uint64_t s) {
    char buf[48];
    // Each unit is cut down by the next larger one, except days: 183845 seconds give 2 days, 3
    // hours, 4 minutes and 5 seconds.
    unsigned long long days = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
    if (days > 0) std::snprintf(buf, sizeof buf, "%llud %02llu:%02llu:%02llu", days, h, m, sec);
    else std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", h, m, sec);
    return buf;
}

std::string local_time_text(int64_t when, bool zone) {
    time_t t = static_cast<time_t>(when);
    std::tm tm{};
    // A time that has no local calendar form becomes "-", the same mark the JSON side reads as
    // nothing there.
    if (::localtime_r(&t, &tm) == nullptr) return "-";
    char buf[64];
    std::strftime(buf, sizeof buf, zone ? "%Y-%m-%d %H:%M:%S %z" : "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

} // namespace rvsh
