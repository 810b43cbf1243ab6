// Notes for empty and short answers.
#include "run/empty_answers.h"

#include <runview/host_services.h>
#include <runview/platform.h>

#include <cstdio>
#include <cstring>

namespace rvsh {
namespace {

constexpr uint64_t LONGEST_WINDOW_MS = 5 * 60 * 1000;

bool handler_is(const pipeline &line, const char *name) {
    return line.cmd.command != nullptr && std::strcmp(line.cmd.command->handler, name) == 0;
}

uint32_t last_param(const pipeline &line, uint32_t id) {
    uint32_t v = 0;
    for (const auto &[pid, value] : line.cmd.params) {
        if (pid == id) v = value;
    }
    return v;
}

} // namespace

int note_empty_answer(const pipeline &line, size_t rows, size_t written, int result) {
    if (result != 0 || rows != 0) return result;
    if (handler_is(line, "runview_cli_show_proc_mem")) {
        bool physical = false;
        for (const auto &[id, value] : line.cmd.params) physical = physical || id == PARAM_PHYSICAL;
        if (!physical) return result;
        std::printf("%% none of the services the physical table lists (by uuid and by name) runs on this "
                    "host: nothing to show\n");
        return 1;
    }
    if (handler_is(line, "runview_cli_show_proc_log_pid") && written == 0) {
        std::printf("%% the exit log has no entry for pid %u in this VDC\n", last_param(line, PARAM_PID));
        return 1;
    }
    return result;
}

void note_young_agent(const pipeline &line, uint32_t q_handle) {
    bool history = handler_is(line, "runview_cli_show_proc_cpu_hist");
    bool averages = handler_is(line, "runview_show_system_statistics_module") ||
                    handler_is(line, "runview_show_system_statistics_module_all");
    if (!history && !averages) return;
    rvp::agent_details d;
    if (rvp::agent_details_get(q_handle, d) != 0 || !d.embedded || d.uptime_ms >= LONGEST_WINDOW_MS) return;
    std::fprintf(stderr, "%% the agent inside rvsh started %llu s ago: %s fill as it runs (a running rvagent "
                 "keeps them)\n",
                static_cast<unsigned long long>(d.uptime_ms / 1000),
                history ? "the CPU history graphs" : "the 5-second, 1-minute and 5-minute figures");
}

} // namespace rvsh
