// Internal snapshots: what the host's own tools say about its processes, bypassing the system
// manager. The output of the command goes straight to the console.
#include "frame/frame.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace rv {
namespace {

// The command line about to run. Only the fixed lines below are ever written here, so no
// parameter can change what the command interpreter runs.
char snapshot_command[128];

void run_snapshot(const char *command_line) {
    std::snprintf(snapshot_command, sizeof snapshot_command, "%s", command_line);
    // What the shell has buffered belongs before the command's own output.
    std::fflush(stdout);
    // A command that cannot start or that fails has nothing to add to the console. (Held in a
    // variable: with _FORTIFY_SOURCE a cast to void does not quiet the unused-result warning.)
    int status = std::system(snapshot_command);
    (void)status;
}

// One batch-mode pass of top, cut to its first 20 lines, in the old form of top's options. A host
// whose top wants them dashed gives the command a top that takes this form (rvsh does).
constexpr const char *CPU_SNAPSHOT = "top n 1 b | head -n 20";

} // namespace
} // namespace rv

extern "C" int runview_cli_show_internal_proc_cpu(cmd_paraminfo *ctx) {
    uint32_t interval = rv::last_param_value(ctx, PARAM_INTERVAL);
    if (interval == 0) {
        rv::run_snapshot(rv::CPU_SNAPSHOT);
        return 0;
    }
    // Runs until the shell interrupts the command.
    for (;;) {
        rv::run_snapshot(rv::CPU_SNAPSHOT);
        sleep(interval);
    }
}

extern "C" int runview_cli_show_internal_proc_mem(cmd_paraminfo *) {
    rv::run_snapshot("ps -ae -o pid,tname,stat,time,majflt,trs,rss,vsz,pmem,args --sort -rss");
    return 0;
}
