// show version: runview's version and git revision, the command library's and the platform's
// versions as loaded, and of each node's agent its version, host, kernel, start and uptime,
// slot and role; on a supervisor one block per module too, so a mixed chassis shows.
#include "own/own_commands.h"
#include "own/own_fields.h"

#include <runview/host_services.h>
#include <runview/host_transport.h>
#include <runview/records.h>
#include <runview/rv_errors.h>
#include <runview_version.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>

namespace rvsh {
namespace {

// The version in the name of the file the loader took sym from ("librunview.so.1.0.0": 1.0.0),
// or "-" when it cannot tell.
std::string loaded_version(const void *sym) {
    Dl_info info{};
    if (sym == nullptr || dladdr(sym, &info) == 0 || info.dli_fname == nullptr) return "-";
    char real[PATH_MAX];
    std::string path = ::realpath(info.dli_fname, real) != nullptr ? real : info.dli_fname;
    size_t so = path.rfind(".so.");
    std::string file = path.substr(path.rfind('/') + 1);
    return so != std::string::npos ? path.substr(so + 4) + " (" + file + ")" : file;
}

std::string role_of(const rvp::agent_details &d) {
    if (d.on_sup == 0) return "module";
    return d.sup_state == 2 ? "supervisor (standby)" : "supervisor (active)";
}

void print_node(rxhandle rx, uint32_t slot, const rvp::agent_details &d, const std::string &library,
                const std::string &platform) {
    std::string texts[] = {
        std::to_string(slot),
        role_of(d),
        d.version,
        library,
        platform,
        d.host.empty() ? "-" : d.host,
        d.kernel.empty() ? "-" : d.kernel,
        local_time_text(d.started_at, true),
        duration_text(d.uptime_ms / 1000),
    };
    const own_field numbers[] = {FIELD_VER_SLOT,     FIELD_VER_ROLE, FIELD_VER_VERSION,
                                 FIELD_VER_LIBRARY,  FIELD_VER_PLATFORM, FIELD_VER_HOST,
                                 FIELD_VER_KERNEL,   FIELD_VER_STARTED, FIELD_VER_UPTIME};
    cmd_prt_arg a[std::size(numbers)];
    for (size_t i = 0; i < std::size(numbers); ++i)
        cmd_prt_arg_make(&a[i], own_tag(numbers[i]), texts[i].c_str(), static_cast<uint32_t>(texts[i].size() + 1));
    cmd_prt(rx,
            "Slot %s: %s\n"
            "  Agent version:    %s\n"
            "  Command library:  %s\n"
            "  Platform library: %s\n"
            "  Host:             %s\n"
            "  Kernel:           %s\n"
            "  Agent started:    %s\n"
            "  Agent uptime:     %s\n",
            &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8]);
}

} // namespace

int show_version(cmd_paraminfo *ctx) {
    rxhandle rx = cmd_paraminfo_to_rxhandle(ctx);
    rvp::agent_details d;
    if (!agent_details_or_say(ctx, d)) return 1;
    // The shell's own, and what it loaded: a handler of the library, a call of the platform.
    std::string library = loaded_version(reinterpret_cast<const void *>(library_handler("runview_cli_show_proc")));
    std::string platform = loaded_version(reinterpret_cast<const void *>(&cmd_prt));
    cmd_prt(rx, "runview " RUNVIEW_VERSION_TEXT "\n");
    print_node(rx, d.slot, d, library, platform);
    bool failed = false;
    if (d.on_sup != 0) {
        for (const chassis_node &n : chassis_nodes(ctx, d)) {
            if (n.node == NODE_LOCAL) continue;
            rvp::agent_details m;
            int rc = n.answering ? rvp::agent_details_of(ctx->q_handle, n.node, m) : RVE_MODULE_TIMEOUT;
            if (rc != 0) {
                failed = true;
                std::string text = std::to_string(n.slot);
                std::string why = n.answering ? syserr2str(rc) : "not answering";
                cmd_prt_arg a[2];
                cmd_prt_arg_make(&a[0], own_tag(FIELD_VER_SLOT), text.c_str(), static_cast<uint32_t>(text.size() + 1));
                cmd_prt_arg_make(&a[1], own_tag(FIELD_VER_ROLE), why.c_str(), static_cast<uint32_t>(why.size() + 1));
                cmd_prt(rx, "Slot %s: %s\n", &a[0], &a[1]);
                continue;
            }
            // A module's libraries are its shell's business: its agent tells only its own version.
            print_node(rx, n.slot, m, "-", "-");
        }
    }
    return cmd_prt_send(rx) == 0 && !failed ? 0 : 1;
}

} // namespace rvsh
