// Building the handler's cmd_paraminfo.
#include "run/context.h"

#include <cstdio>
#include <cstring>

namespace rvsh {

void build_context(const parsed_command &cmd, const context_settings &settings, command_context &ctx) {
    std::memset(&ctx.info, 0, sizeof ctx.info);
    std::memset(ctx.params, 0, sizeof ctx.params);
    std::memset(ctx.values, 0, sizeof ctx.values);
    std::memset(ctx.vdc_values, 0, sizeof ctx.vdc_values);
    std::memset(ctx.text, 0, sizeof ctx.text);
    ctx.info.cmd_id = cmd.cmd_id;
    ctx.info.q_handle = settings.q_handle;
    ctx.info.on_sup = settings.on_sup;
    ctx.info.sup_state = settings.sup_state;
    ctx.info.svc_lookup_arg = settings.svc_lookup_arg;
    ctx.info.shell_rx = settings.rx;
    int n = 0;
    for (const auto &[id, value] : cmd.params) {
        if (n == MAX_PARAMS) break; // the table gives no command more than two
        ctx.params[n].id = id;
        if (id == SHELL_PARAM_NAME || id == SHELL_PARAM_PATH) {
            std::snprintf(ctx.text, sizeof ctx.text, "%s", cmd.text.c_str()); // the parser kept it short
            ctx.params[n].value = ctx.text;
        } else if (id == PARAM_VDC) {
            ctx.vdc_values[n] = static_cast<uint16_t>(value); // the parser kept it to 1..65535
            ctx.params[n].value = &ctx.vdc_values[n];
        } else {
            ctx.values[n] = value;
            ctx.params[n].value = &ctx.values[n];
        }
        ctx.info.params[n] = &ctx.params[n];
        ++n;
    }
    ctx.info.param_count = static_cast<uint8_t>(n);
}

} // namespace rvsh
