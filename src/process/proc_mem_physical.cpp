// The physical form of the process memory command: virtual, physical and resident memory of
// every service the system manager knows by uuid, then of a fixed set of host daemons by name.
#include "process/proc_mem.h"

#include "frame/frame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rv {

// Daemons that run on every Linux host under this platform without being services of the
// system manager; the platform finds them by process name.
const char *const fixed_service_names[FIXED_SERVICE_COUNT] = {
    "systemd",          "systemd-journald", "systemd-udevd",     "systemd-logind",
    "systemd-networkd", "systemd-resolved", "systemd-timesyncd", "dbus-daemon",
    "cron",             "sshd",             "rsyslogd",          "polkitd",
    "chronyd",          "agetty",           "atd",               "irqbalance",
};

namespace {

constexpr uint32_t LAST_SERVICE_UUID = 2630;
constexpr size_t HEADING_BUF = 128;
constexpr size_t NAME_FIELD = PID_MEM_USAGE_VIRTUAL_OFFSET - PID_MEM_USAGE_NAME_OFFSET;

template <typename T> T block_word(const uint8_t *block, size_t offset) {
    T v;
    std::memcpy(&v, block + offset, sizeof v);
    return v;
}

// Writes the row of one process id when a lookup found one (ids 0, 1 and negatives did not).
void print_physical_row(rxhandle rx, int32_t pid) {
    if (pid <= 1) return;
    auto *block = static_cast<uint8_t *>(get_pid_mem_usage(pid, 0));
    if (block == nullptr) return;
    // The name ends within its field even when the platform filled all of it.
    block[PID_MEM_USAGE_NAME_OFFSET + NAME_FIELD - 1] = '\0';

    // The row shows the block's own pid, not the one the lookup gave.
    int32_t block_pid = block_word<int32_t>(block, PID_MEM_USAGE_PID_OFFSET);
    uint32_t virt = block_word<uint32_t>(block, PID_MEM_USAGE_VIRTUAL_OFFSET);
    uint32_t phys = block_word<uint32_t>(block, PID_MEM_USAGE_PHYSICAL_OFFSET);
    uint32_t rss = block_word<uint32_t>(block, PID_MEM_USAGE_RSS_OFFSET);

    cmd_prt_arg a_pid = cmd_tuple(0x11FF002Cu, &block_pid);
    cmd_prt_arg a_virt = cmd_tuple(0x14FF002Du, &virt);
    cmd_prt_arg a_phys = cmd_tuple(0x14FF002Eu, &phys);
    cmd_prt_arg a_rss = cmd_tuple(0x14FF002Fu, &rss);
    cmd_prt_arg a_name = cmd_tuple(0x30FF0030u, block + PID_MEM_USAGE_NAME_OFFSET);
    cmd_prt(rx, "%-10s %-10s %-10s %-10s %-10s", &a_pid, &a_virt, &a_phys, &a_rss, &a_name);
    cmd_prt(rx, "\n");
    std::free(block);
}

} // namespace
} // namespace rv

extern "C" int runview_cli_show_proc_mem_physical(cmd_paraminfo *ctx) {
    rxhandle rx = cmd_paraminfo_to_rxhandle(ctx);
    char heading[rv::HEADING_BUF];
    std::snprintf(heading, sizeof heading, "%-10s %-10s %-10s %-10s %-10s\n", "Pid", "Virtual",
                  "Physical", "RSS", "NAME");
    cmd_prt(rx, heading);

    for (uint32_t uuid = 0; uuid <= rv::LAST_SERVICE_UUID; ++uuid)
        rv::print_physical_row(rx, sysmgr_cli_srv_uuid_pid_get(ctx->q_handle, uuid));
    for (const char *name : rv::fixed_service_names)
        rv::print_physical_row(rx, get_service_pid(name, ctx->svc_lookup_arg));

    rv::send_output(rx, "runview_cli_show_proc_mem_physical", 1391);
    return 0;
}
