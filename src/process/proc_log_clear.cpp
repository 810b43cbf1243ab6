// Clearing process log entries: of one process id, of the target VDC, or of every VDC.
#include "frame/frame.h"
#include "service/service.h"

#include <cstdio>
#include <cstdlib>

namespace rv {
namespace {

// One clear request; returns 1 when it failed. Whatever comes back is freed unread.
int clear_log(cmd_paraminfo *ctx, uint32_t info_type, uint32_t pid, uint16_t vdc) {
    uint32_t len = 0;
    void *reply = nullptr;
    int rc = runview_cmi_get_info(ctx, 0, pid, "", info_type, REQ_CLEAR, &len, &reply, vdc, NODE_LOCAL);
    std::free(reply);
    return rc != 0 ? 1 : 0;
}

} // namespace
} // namespace rv

extern "C" int runview_cli_clear_proc_log_pid(cmd_paraminfo *ctx) {
    uint16_t vdc = rv::find_vdc_param(ctx);
    uint32_t pid = rv::find_pid_param(ctx);
    if (pid == 0) {
        std::printf("Wrong pid: %d\n", static_cast<int>(pid));
        return 1;
    }
    return rv::clear_log(ctx, INFO_LOG_PID, pid, vdc);
}

extern "C" int runview_cli_clear_proc_log_all(cmd_paraminfo *ctx) {
    return rv::clear_log(ctx, INFO_LOG_DETAILS, 0, rv::find_vdc_param(ctx));
}

extern "C" int runview_cli_clear_proc_log_vdc_all(cmd_paraminfo *ctx) {
    // VDC 0 stands for every VDC, whatever PARAM_VDC holds.
    return rv::clear_log(ctx, INFO_LOG_DETAILS, 0, 0);
}
