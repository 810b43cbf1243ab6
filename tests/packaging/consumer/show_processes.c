/* A C program built against an installed runview: "show processes" with an output handle of the
 * platform's channel and a sink of its own, which counts the rows and prints the text, against
 * the agent at $RUNVIEW_SOCKET. Exits 0 when rows came. */
#include <runview.h>
#include <runview/host_output.h>
#include <runview/rv_errors.h>

#include <stdio.h>
#include <string.h>

static int print_send(rxhandle rx, const char *text, size_t text_len, const rv_output_field *fields,
                      size_t field_count, void *user) {
    size_t *rows = (size_t *)user;
    (void)rx;
    if (field_count > 0) *rows += fields[field_count - 1].row + 1;
    return fwrite(text, 1, text_len, stdout) == text_len ? 0 : -1;
}

int main(void) {
    cmd_paraminfo ctx;
    size_t rows = 0;
    int rc;
    memset(&ctx, 0, sizeof ctx);
    ctx.cmd_id = 8; /* show processes */
    ctx.svc_lookup_arg = 1;
    ctx.on_sup = 1;
    ctx.sup_state = 1;
    ctx.q_handle = mts_bind(2, 0xFFFFFFFFu, 0, "c-consumer");
    if (ctx.q_handle == RV_NO_QUEUE) {
        fprintf(stderr, "no queue: %s\n", syserr2str(mts_errno_get(0)));
        return 1;
    }
    rv_output_set_sink(print_send, &rows);
    ctx.shell_rx = rv_output_open(ctx.cmd_id);
    rc = runview_cli_show_proc(&ctx);
    rv_output_close(ctx.shell_rx);
    rv_output_set_sink(NULL, NULL);
    mts_unbind(ctx.q_handle, 0);
    if (rc == 0 && rows == 0) {
        fprintf(stderr, "no rows\n");
        return 1;
    }
    return rc;
}
