// A program built against an installed runview: it runs the "show processes" handler with an
// output handle of the platform's channel, the way a shell embedding the library would, against
// the agent at $RUNVIEW_SOCKET.
#include <runview.h>
#include <runview/host_output.h>
#include <runview/host_services.h>
#include <runview/host_transport.h>
#include <runview/rv_errors.h>

#include <cstdio>
#include <cstring>

int main() {
    if (rvp::transport_probe(2000) != 0) {
        std::fprintf(stderr, "no agent at %s: %s\n", rvp::transport_socket_path().c_str(),
                     syserr2str(RVE_NO_AGENT));
        return 1;
    }
    cmd_paraminfo ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.cmd_id = 8; // show processes
    ctx.svc_lookup_arg = 1; // VDC 1, the whole host
    ctx.on_sup = 1;
    ctx.sup_state = 1;
    ctx.q_handle = mts_bind(2, 0xFFFFFFFFu, 0, "consumer");
    if (ctx.q_handle == RV_NO_QUEUE) {
        std::fprintf(stderr, "no queue: %s\n", syserr2str(mts_errno_get(0)));
        return 1;
    }
    ctx.shell_rx = rvp::output_open(ctx.cmd_id);
    int rc = runview_cli_show_proc(&ctx);
    rvp::output_close(ctx.shell_rx);
    mts_unbind(ctx.q_handle, 0);
    return rc;
}
