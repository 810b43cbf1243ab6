// The command context a handler receives, with the parameter values it points at. The shell owns
// all of it for the duration of the call.
#pragma once

#include "grammar/command_table.h"
#include "grammar/grammar.h"

#include <runview/platform.h>

#include <cstdint>

namespace rvsh {

constexpr int MAX_PARAMS = 8;

struct command_context {
    cmd_paraminfo info;
    cmd_param params[MAX_PARAMS];
    uint32_t values[MAX_PARAMS]; // 32-bit values
    uint16_t vdc_values[MAX_PARAMS]; // PARAM_VDC is read as 16 bits
    char text[MAX_PATH_VALUE + 1];    // SHELL_PARAM_NAME, SHELL_PARAM_PATH: the text value, terminated

    command_context() = default;
    command_context(const command_context &) = delete; // info points into the record itself
    command_context &operator=(const command_context &) = delete;
};

// What the context takes from the run rather than from the command line.
struct context_settings {
    uint32_t q_handle = RV_NO_QUEUE;
    uint32_t on_sup = 1;
    uint32_t sup_state = 1;
    uint32_t svc_lookup_arg = 0;
    rxhandle rx = 0;
};

// Fills ctx for the command: its cmd_id, its parameters in order, and the settings.
void build_context(const parsed_command &cmd, const context_settings &settings, command_context &ctx);

} // namespace rvsh
