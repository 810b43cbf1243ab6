// Decimal fields, sending, and the local-or-remote exchange.
#include "frame/frame.h"

#include <cmath>
#include <cstdio>

namespace rv {

cmd_decimal make_decimal(float x) {
    cmd_decimal d{0, 0, 0, 0, 2};
    if (!std::isfinite(x)) {
        if (std::isinf(x)) d.int_part = x > 0 ? INT32_MAX : INT32_MIN;
        return d;
    }
    // The product of a float by 100 is exact in extended precision; truncating it gives the
    // hundredths without the rounding that a float product would bring.
    long double scaled = static_cast<long double>(x) * 100.0L;
    if (x >= 2147483648.0f || x <= -2147483649.0f) {
        d.int_part = x > 0 ? INT32_MAX : INT32_MIN;
        return d;
    }
    d.int_part = static_cast<int32_t>(x);
    long double whole_hundredths = std::trunc(scaled);
    long double rem = std::fmod(whole_hundredths, 100.0L);
    int32_t hundredths = static_cast<int32_t>(rem);
    d.hundredths = hundredths < 0 ? -hundredths : hundredths;
    return d;
}

void send_output(rxhandle rx, const char *sender, int number) {
    int rc = cmd_prt_send(rx);
    if (rc != 0) std::printf("%s: cmd_prt_send() returned %d on line %d\n", sender, rc, number);
}

int exchange(uint32_t opcode, uint32_t req_kind, const void *req, void **reply, uint32_t *len,
             cmd_paraminfo *ctx, uint32_t q_handle, uint32_t node, uint32_t caller) {
    if (node == NODE_LOCAL)
        return cmi_req_resp(opcode, req_kind, req, reply, len, ctx->cmi_ctx_a, ctx->cmi_ctx_b, 91,
                            q_handle, caller);
    return cmi_remote_req_resp(opcode, req_kind, req, reply, len, ctx->cmi_ctx_a, ctx->cmi_ctx_b,
                               91, node, q_handle, caller);
}

} // namespace rv
