// Parameter lookups and the target-VDC check.
#include "frame/frame.h"

#include <cstdio>
#include <cstring>

namespace rv {
namespace {

uint32_t read_u32(const void *value) {
    uint32_t v = 0;
    // Copied rather than dereferenced, so the value needs no particular alignment. A null value
    // reads as 0.
    if (value != nullptr) std::memcpy(&v, value, sizeof v);
    return v;
}

uint16_t read_u16(const void *value) {
    uint16_t v = 0;
    if (value != nullptr) std::memcpy(&v, value, sizeof v);
    return v;
}

const cmd_param *slot(const cmd_paraminfo *ctx, uint32_t index) {
    return ctx->params[index];
}

} // namespace

const void *param_value(const cmd_paraminfo *ctx, uint32_t i) {
    // The order of the tests matters: ctx is checked before its count is read, and the range
    // before the slot is touched. Parameter 1 is params[0].
    if (i == 0 || ctx == nullptr || i > ctx->param_count || slot(ctx, i - 1) == nullptr) return nullptr;
    return slot(ctx, i - 1)->value;
}

uint32_t find_pid_param(const cmd_paraminfo *ctx) {
    for (uint32_t i = 0; i < ctx->param_count; ++i) {
        const cmd_param *p = slot(ctx, i);
        // The first match ends the scan, even if its value is null and reads as 0.
        if (p != nullptr && p->id == PARAM_PID) return read_u32(p->value);
    }
    return 0;
}

uint16_t current_vdc() { return static_cast<uint16_t>(sysmgrcmn_vdc_id_get() & 0xFFFFu); }

uint16_t find_vdc_param(const cmd_paraminfo *ctx) {
    uint16_t current = current_vdc();
    for (uint32_t i = 0; i < ctx->param_count; ++i) {
        const cmd_param *p = slot(ctx, i);
        // The current VDC stands in only for a missing parameter; one that is present with a null
        // value gives 0.
        if (p != nullptr && p->id == PARAM_VDC) return read_u16(p->value);
    }
    return current;
}

uint32_t last_param_value(const cmd_paraminfo *ctx, uint32_t id) {
    uint32_t value = 0;
    for (uint32_t i = 1; i <= ctx->param_count; ++i) {
        const cmd_param *p = slot(ctx, i - 1);
        // No early return, so a repeated id yields its last value: 3 followed by 7 gives 7.
        if (p != nullptr && p->id == id) value = read_u32(param_value(ctx, i));
    }
    return value;
}

bool has_param(const cmd_paraminfo *ctx, uint32_t id) {
    for (uint32_t i = 1; i <= ctx->param_count; ++i) {
        const cmd_param *p = slot(ctx, i - 1);
        if (p != nullptr && p->id == id) return true;
    }
    return false;
}

vdc_check check_target_vdc(const cmd_paraminfo *, uint16_t target, uint16_t current) {
    if (target == current) return vdc_check::proceed;
    // Only VDC 1 may target another VDC. From VDC 2, target 3 is refused; from VDC 1 it proceeds
    // if 3 is created.
    if (current != 1) {
        std::printf("Bad vdc-id: %d. Only current vdc supported\n", static_cast<int>(target));
        return vdc_check::refused;
    }
    uint32_t word = 0;
    // Only the low byte of the answer counts.
    if ((vdc_is_created(target, &word) & 0xFFu) != 1) {
        std::printf("vdc-id %d not created\n", static_cast<int>(target));
        return vdc_check::not_created;
    }
    return vdc_check::proceed;
}

// proceed also maps to 0, so callers must test the outcome itself before using this as a return
// value.
int vdc_check_result(vdc_check outcome) { return outcome == vdc_check::refused ? 1 : 0; }

} // namespace rv
