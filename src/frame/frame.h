// The command frame: parameters of the context, the target VDC, decimals, sending and the
// choice of local or remote exchange. Every handler builds on these.
#pragma once

#include <runview.h>

#include <cstdint>

namespace rv {

// The value pointer of parameter i, counting from 1; null for i = 0.
const void *param_value(const cmd_paraminfo *ctx, uint32_t i);

// Value of the first PARAM_PID, 0 when absent.
uint32_t find_pid_param(const cmd_paraminfo *ctx);

// Value of the first PARAM_VDC, the current VDC when absent.
uint16_t find_vdc_param(const cmd_paraminfo *ctx);

// The handlers' own scan: the 32-bit value of the last parameter with this id, 0 when absent.
uint32_t last_param_value(const cmd_paraminfo *ctx, uint32_t id);

// The handlers' presence scan: true at the first parameter with this id.
bool has_param(const cmd_paraminfo *ctx, uint32_t id);

// The current VDC, kept to its low 16 bits.
uint16_t current_vdc();

enum class vdc_check { proceed, refused, not_created };

// Checks a process command's target VDC against the current one; prints the refusal.
vdc_check check_target_vdc(const cmd_paraminfo *ctx, uint16_t target, uint16_t current);

// What a handler returns after a failed target check: 1 when refused, 0 when not created.
int vdc_check_result(vdc_check outcome);

// A decimal field's value from x: integer part truncated, hundredths truncated from x * 100
// formed in extended precision and made non-negative. Values that are not finite, or beyond
// the 32-bit integer part, become 0.00 or the nearest representable bound.
cmd_decimal make_decimal(float x);

// Sends the output; a failure is printed with the sender's name and number.
void send_output(rxhandle rx, const char *sender, int number);

// One request/response exchange, local when node is NODE_LOCAL and remote otherwise.
int exchange(uint32_t opcode, uint32_t req_kind, const void *req, void **reply, uint32_t *len,
             cmd_paraminfo *ctx, uint32_t q_handle, uint32_t node, uint32_t caller);

} // namespace rv
