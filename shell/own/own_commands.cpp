// Finding the shell's own handlers by name, and the texts they share.
#include "own/own_commands.h"

#include <runview/records.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace rvsh {
namespace {

struct own_entry {
    const char *name;
    handler_fn fn;
};

const own_entry OWN[] = {
    {"rvsh_show_services", show_services}, {"rvsh_start_service", start_service},
    {"rvsh_stop_service", stop_service},   {"rvsh_restart_service", restart_service},
    {"rvsh_show_agent", show_agent},     {"rvsh_show_cores", show_cores},
    {"rvsh_show_logging", show_logging}, {"rvsh_clear_logging", clear_logging},
    {"rvsh_show_version", show_version}, {"rvsh_show_tech_support", show_tech_support},
};

} // namespace

handler_fn own_handler(const char *name) {
    if (name == nullptr) return nullptr;
    for (const own_entry &e : OWN) {
        if (std::strcmp(e.name, name) == 0) return e.fn;
    }
    return nullptr;
}

std::vector<chassis_node> chassis_nodes(const cmd_paraminfo *ctx, const rvp::agent_details &d) {
    std::vector<chassis_node> out;
    out.push_back({d.slot, NODE_LOCAL, true});
    uint32_t slots = d.slot_count > 1 ? std::min<uint32_t>(d.slot_count, 255) : 0;
    if (slots == 0) return out;
    std::vector<module_entry> dir(slots);
    if (pfm_get_all_modules_in_chassis(ctx->q_handle, dir.data(), slots) != 0) return out;
    for (uint32_t s = 1; s <= slots; ++s) {
        const module_entry &e = dir[s - 1];
        if (s == d.slot || e.mod_present == 0) continue;
        // A module the pings already miss would only cost the exchange's deadline.
        out.push_back({s, module_node_address(s, e.mod_type), e.mod_status == MODULE_ONLINE});
    }
    std::sort(out.begin(), out.end(), [](const chassis_node &a, const chassis_node &b) { return a.slot < b.slot; });
    return out;
}

std::string duration_text(uint64_t s) {
    char buf[48];
    unsigned long long days = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
    if (days > 0) std::snprintf(buf, sizeof buf, "%llud %02llu:%02llu:%02llu", days, h, m, sec);
    else std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", h, m, sec);
    return buf;
}

std::string local_time_text(int64_t when, bool zone) {
    time_t t = static_cast<time_t>(when);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return "-";
    char buf[64];
    std::strftime(buf, sizeof buf, zone ? "%Y-%m-%d %H:%M:%S %z" : "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

} // namespace rvsh
