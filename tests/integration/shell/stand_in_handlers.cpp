// Stand-in handlers for the shell's own tests: every handler name of the command table, each
// telling on the console what context it received, and a few with fixed output, a repeating
// report, a command that blocks in system(), a crash and a non-zero result. Built as a library of
// its own and loaded by rvsh with --library, against the real platform's output channel.
#include <runview/platform.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

uint32_t value_of(const cmd_param *p) {
    if (p->id == PARAM_VDC) {
        uint16_t v = 0;
        std::memcpy(&v, p->value, sizeof v);
        return v;
    }
    uint32_t v = 0;
    std::memcpy(&v, p->value, sizeof v);
    return v;
}

uint32_t param(const cmd_paraminfo *ctx, uint32_t id) {
    uint32_t v = 0;
    for (int i = 0; i < ctx->param_count; ++i) {
        if (ctx->params[i]->id == id) v = value_of(ctx->params[i]);
    }
    return v;
}

// "ctx handler=... cmd_id=8 on_sup=1 sup_state=1 queue=yes rx=yes params=3:2,..."
void tell(const char *handler, const cmd_paraminfo *ctx) {
    std::string params;
    for (int i = 0; i < ctx->param_count; ++i) {
        params += (i == 0 ? "" : ",") + std::to_string(ctx->params[i]->id) + ":" + std::to_string(value_of(ctx->params[i]));
    }
    std::printf("ctx handler=%s cmd_id=%u on_sup=%u sup_state=%u queue=%s rx=%s params=%s\n", handler, ctx->cmd_id,
                ctx->on_sup, ctx->sup_state, ctx->q_handle == RV_NO_QUEUE ? "no" : "yes",
                cmd_paraminfo_to_rxhandle(ctx) != 0 ? "yes" : "no", params.c_str());
}

cmd_decimal dec(int whole, int hundredths) { return cmd_decimal{0, 0, whole, hundredths, 2}; }

void process_rows(rxhandle rx) {
    cmd_prt(rx, "\nPID    State  Process\n-----  -----  -------\n");
    const char *names[] = {"init", "sshd", "bash"};
    const char *pids[] = {"1", "512", "4242"};
    for (int i = 0; i < 3; ++i) {
        uint32_t starts = static_cast<uint32_t>(i + 1);
        cmd_prt_arg a, b, c, d;
        cmd_prt_arg_make(&a, 0x30FF0001, pids[i], 16);
        cmd_prt_arg_make(&b, 0x30FF0002, "S", 2);
        cmd_prt_arg_make(&c, 0x14FF0004, &starts, 4);
        cmd_prt_arg_make(&d, 0x30FF0007, names[i], 64);
        cmd_prt(rx, "%5s  %5s  %4s  %s\n", &a, &b, &c, &d);
    }
    cmd_prt(rx, "\nState: R(runnable), S(sleeping), Z(defunct)\n");
}

void cpu_rows(rxhandle rx) {
    int32_t pid = 77;
    uint32_t runtime = 1500;
    cmd_decimal share = dec(12, 5);
    cmd_prt_arg a, b, c, d;
    cmd_prt_arg_make(&a, 0x11FF0008, &pid, 4);
    cmd_prt_arg_make(&b, 0x14FF0009, &runtime, 4);
    cmd_prt_arg_make(&c, 0x45FF000C, &share, 20);
    cmd_prt_arg_make(&d, 0x30FF000D, "worker", 7);
    cmd_prt(rx, "%5s  %11s  %5s%%  %s\n", &a, &b, &c, &d);
    std::putchar('\n'); // console text, not part of the output
    cmd_decimal u = dec(3, 50), k = dec(1, 0), i = dec(95, 50);
    cmd_prt_arg e, f, g;
    cmd_prt_arg_make(&e, 0x45FF000E, &u, 20);
    cmd_prt_arg_make(&f, 0x45FF000F, &k, 20);
    cmd_prt_arg_make(&g, 0x45FF0010, &i, 20);
    cmd_prt(rx, "CPU util  :   %5s%% user,   %5s%% kernel,   %5s%% idle\n", &e, &f, &g);
}

void stats_pass(rxhandle rx, int pass) {
    cmd_decimal l1 = dec(1, 50), l5 = dec(0, 75), l15 = dec(0, 5);
    int32_t total = 300 + pass, running = 2;
    cmd_prt_arg a, b, c, d, e;
    cmd_prt_arg_make(&a, 0x45FF0052, &l1, 20);
    cmd_prt_arg_make(&b, 0x45FF0053, &l5, 20);
    cmd_prt_arg_make(&c, 0x45FF0054, &l15, 20);
    cmd_prt_arg_make(&d, 0x11FF0055, &total, 4);
    cmd_prt_arg_make(&e, 0x11FF0056, &running, 4);
    cmd_prt(rx, "Load average:   1 minute: %s   5 minutes: %s   15 minutes: %s\nProcesses   :   %s total, %s running\n",
            &a, &b, &c, &d, &e);
    for (int32_t cpu = 0; cpu < 2; ++cpu) {
        cmd_decimal u = dec(10 * (cpu + 1), 0), k = dec(5, 25), i = dec(80, 0);
        cmd_prt_arg n, x, y, z;
        cmd_prt_arg_make(&n, 0x11FF005A, &cpu, 4);
        cmd_prt_arg_make(&x, 0x45FF005B, &u, 20);
        cmd_prt_arg_make(&y, 0x45FF005C, &k, 20);
        cmd_prt_arg_make(&z, 0x45FF005D, &i, 20);
        cmd_prt(rx, "\tCPU%s states  :   %s%% user,   %s%% kernel,   %s%% idle\n", &n, &x, &y, &z);
    }
    uint32_t mt = 4000000000u, mu = 1000, mf = 3999999000u;
    cmd_prt_arg m1, m2, m3;
    cmd_prt_arg_make(&m1, 0x14FF005E, &mt, 4);
    cmd_prt_arg_make(&m2, 0x14FF005F, &mu, 4);
    cmd_prt_arg_make(&m3, 0x14FF0060, &mf, 4);
    cmd_prt(rx, "Memory usage:   %sK total,   %sK used,   %sK free\n", &m1, &m2, &m3);
    cmd_prt_send(rx);
}

} // namespace

#define STAND_IN(name, body)                                                                                           \
    extern "C" __attribute__((visibility("default"))) int name(cmd_paraminfo *ctx) {                                 \
        tell(#name, ctx);                                                                                              \
        std::fflush(stdout);                                                                                           \
        rxhandle rx = cmd_paraminfo_to_rxhandle(ctx);                                                                  \
        (void)rx;                                                                                                      \
        body                                                                                                           \
    }

STAND_IN(runview_cli_show_proc, {
    process_rows(rx);
    cmd_prt_send(rx);
    return 0;
})
STAND_IN(runview_cli_show_proc_cpu, {
    cpu_rows(rx);
    cmd_prt_send(rx);
    return 0;
})
STAND_IN(runview_cli_show_proc_cpu_module, { return 0; })
STAND_IN(runview_cli_show_proc_cpu_hist, {
    std::puts("graph on the console");
    return 0;
})
// 300 numbered rows, for the pager.
STAND_IN(runview_cli_show_proc_mem, {
    for (uint32_t i = 1; i <= 300; ++i) {
        cmd_prt_arg a;
        cmd_prt_arg_make(&a, 0x14FF0031, &i, 4);
        cmd_prt(rx, "row %s\n", &a);
    }
    cmd_prt_send(rx);
    return 0;
})
STAND_IN(runview_cli_show_proc_log, {
    cmd_prt(rx, "no fields here\n");
    cmd_prt_send(rx);
    return 0;
})
// Escape sequences in a field and on the console, as a hostile process name or log would hold.
STAND_IN(runview_cli_show_proc_log_vdc_all, {
    const char *name = "evil\033[2J\033]0;owned\007name\r\x9b" "1m\xff\tend";
    cmd_prt_arg a;
    cmd_prt_arg_make(&a, 0x30FF0026, name, static_cast<uint32_t>(std::strlen(name) + 1));
    cmd_prt(rx, "name: %s\n", &a);
    cmd_prt_send(rx);
    std::printf("console \033[31mred\033[0m caf\xc3\xa9 \xc2\x9b" "2J crlf\r\n");
    return 0;
})
// Two log files, each followed by an empty line, on the channel and the console.
STAND_IN(runview_cli_show_proc_log_pid, {
    cmd_prt(rx, "Service: alpha\nPID: 10\nExit status: 3\n\n");
    cmd_prt_send(rx);
    std::printf("Service: beta\nPID: 20\nKilled by signal 9\n\n");
    return 0;
})
// A fault inside a handler.
STAND_IN(runview_cli_show_proc_log_details, {
    std::raise(SIGSEGV);
    return 0;
})
STAND_IN(runview_cli_clear_proc_log_pid, { return 0; })
STAND_IN(runview_cli_clear_proc_log_all, { return 7; })
STAND_IN(runview_cli_clear_proc_log_vdc_all, { return 0; })
// Repeats until interrupted when given an interval, like the real report.
STAND_IN(runview_show_system_statistics, {
    uint32_t interval = param(ctx, PARAM_INTERVAL);
    for (int pass = 1;; ++pass) {
        sleep(interval != 0 ? interval : 1);
        stats_pass(rx, pass);
        if (interval == 0) return 0;
    }
})
STAND_IN(runview_show_system_statistics_module, { return 0; })
STAND_IN(runview_show_system_statistics_module_all, { return 0; })
// Blocks in system() without end, as the internal CPU snapshot does with an interval.
STAND_IN(runview_cli_show_internal_proc_cpu, {
    for (;;) {
        if (std::system("echo snapshot; sleep 600") != 0) std::puts("snapshot failed");
    }
})
STAND_IN(runview_cli_show_internal_proc_mem, { return 0; })
