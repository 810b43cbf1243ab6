// Queue handles for service exchanges: the context's own queue, or one bound per exchange.
#include "service/service.h"

#include <cstdio>
#include <cstring>

namespace rv {

// Lends an exchange the context's own queue or binds a temporary one. Failures still return 0, so
// only RV_NO_QUEUE left in *handle shows them.
int get_mts_q_handle(const cmd_paraminfo *ctx, uint32_t *handle) {
    *handle = ctx->q_handle;
    if (*handle != RV_NO_QUEUE) return 0;
    if (ctx->on_sup == 1) {
        std::fprintf(stderr, "%s: Unexpected case of invalid queue on sup!\n", "get_mts_q_handle");
        return 0;
    }
    *handle = mts_bind(2, 0xFFFFFFFFu, 0, "LIB_SYSMGR_CLI");
    if (*handle == RV_NO_QUEUE)
        std::fprintf(stderr, "%s :: Bind Failed - %s\n", "get_mts_q_handle", std::strerror(mts_errno_get(0)));
    return 0;
}

int release_mts_q_handle(const cmd_paraminfo *ctx, uint32_t *handle) {
    // A context without a queue means the handle was bound for this exchange; the context's own
    // queue stays bound.
    if (ctx->q_handle == RV_NO_QUEUE && *handle != RV_NO_QUEUE) {
        mts_unbind(*handle, 0);
        *handle = RV_NO_QUEUE;
    }
    return 0;
}

} // namespace rv
