// The process CPU table of the supervisor or of one line-card module, closed by the CPU
// utilisation summary of the same node.
#include "frame/frame.h"
#include "service/service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rv {
namespace {

enum cpu_column { COL_PID, COL_RUNTIME, COL_INVOKED, COL_USECS, COL_1SEC, COL_NAME, COL_COUNT };

// Field numbers of the columns: cmd_id 4, cmd_id 7, every other command.
constexpr uint32_t TAGS[3][COL_COUNT] = {
    {0x11FF0012, 0x11FF0013, 0x11FF0014, 0x11FF0015, 0x45FF0016, 0x30FF0017},
    {0x11FF003E, 0x14FF003F, 0x14FF0040, 0x14FF0041, 0x45FF0042, 0x30FF0043},
    {0x11FF0008, 0x14FF0009, 0x14FF000A, 0x14FF000B, 0x45FF000C, 0x30FF000D},
};

const uint32_t *tags_for(uint32_t cmd_id) { return TAGS[cmd_id == 4 ? 0 : cmd_id == 7 ? 1 : 2]; }

// The sorted form of the command asks the service for its own listing.
uint32_t info_type_for(uint32_t cmd_id) { return cmd_id == 3 ? INFO_CPU_SORTED : INFO_CPU; }

constexpr char MODULE_HANDLER[] = "runview_cli_show_proc_cpu_module";

// The 1Sec share of a record: its cpu_1sec text read as a number; 0 when it does not begin with one.
float parse_cpu_1sec(const char (&text)[32]) {
    // The field need not end in a zero byte; scan a terminated copy.
    char buf[sizeof text + 1];
    std::memcpy(buf, text, sizeof text);
    buf[sizeof text] = '\0';
    float share = 0.0f;
    if (std::sscanf(buf, "%f", &share) != 1) share = 0.0f;
    return share;
}

// Writes the column names and the rule under them.
void print_proc_cpu_header(rxhandle rx) {
    char heading[128];
    std::snprintf(heading, sizeof heading, "\n%-5s  %-11s  %-8s  %-5s  %-6s  %s\n", "PID", "Runtime(ms)",
                  "Invoked", "uSecs", "1Sec", "Process");
    cmd_prt(rx, heading);
    cmd_prt(rx, "-----  -----------  --------  -----  ------  -----------\n");
}

// One row; rec has been through fix_proc_info_rec.
void print_proc_cpu_row(rxhandle rx, const proc_info_rec *rec, uint32_t cmd_id) {
    const uint32_t *tag = tags_for(cmd_id);
    cmd_decimal one_sec = make_decimal(parse_cpu_1sec(rec->cpu_1sec));
    uint32_t name_size = static_cast<uint32_t>(strnlen(rec->name, sizeof rec->name) + 1);
    if (name_size > sizeof rec->name) name_size = sizeof rec->name;

    cmd_prt_arg a[COL_COUNT];
    cmd_prt_arg_make(&a[COL_PID], tag[COL_PID], &rec->pid, sizeof rec->pid);
    cmd_prt_arg_make(&a[COL_RUNTIME], tag[COL_RUNTIME], &rec->runtime_ms, sizeof rec->runtime_ms);
    cmd_prt_arg_make(&a[COL_INVOKED], tag[COL_INVOKED], &rec->invoked, sizeof rec->invoked);
    cmd_prt_arg_make(&a[COL_USECS], tag[COL_USECS], &rec->usecs, sizeof rec->usecs);
    cmd_prt_arg_make(&a[COL_NAME], tag[COL_NAME], rec->name, name_size);
    cmd_prt_arg_make(&a[COL_1SEC], tag[COL_1SEC], &one_sec, sizeof one_sec);
    cmd_prt(rx, "%5s  %11s  %8s  %5s  %5s%%  %s\n", &a[COL_PID], &a[COL_RUNTIME], &a[COL_INVOKED],
            &a[COL_USECS], &a[COL_1SEC], &a[COL_NAME]);
}

// The module handler's checks; *dir receives the directory once allocated, for the caller to free.
int show_module(cmd_paraminfo *ctx, uint32_t q_handle, module_entry **dir) {
    uint32_t module_number = last_param_value(ctx, PARAM_CPU_MODULE);
    uint32_t slots = read_slot_count(MODULE_HANDLER, 2913);
    if (slots == 0) return 1;
    if (module_number == 0 || module_number > slots) {
        std::printf("%s(%d): invalid module number %d it has be between 1 and %d\n", MODULE_HANDLER, 2920,
                    static_cast<int>(module_number), static_cast<int>(slots));
        return 1;
    }
    *dir = alloc_directory(slots, MODULE_HANDLER, 2929);
    if (*dir == nullptr) return 1;
    int rc = load_directory(q_handle, *dir, slots, MODULE_HANDLER, 2942);
    if (rc != 0) return rc;

    const module_entry &slot = (*dir)[module_number - 1];
    if (slot.mod_status == MODULE_ABSENT) {
        std::printf("module %d is absent\n", static_cast<int>(module_number));
        return 1;
    }
    if (module_is_supervisor(slot.mod_type)) {
        std::printf("%s(%d):  Not a valid LC module number\n", MODULE_HANDLER, 2956);
        return 1;
    }
    return runview_cli_show_proc_cpu_generic(ctx, module_node_address(module_number, slot.mod_type));
}

} // namespace
} // namespace rv

// The process CPU table of the supervisor.
extern "C" int runview_cli_show_proc_cpu(cmd_paraminfo *ctx) {
    return runview_cli_show_proc_cpu_generic(ctx, NODE_LOCAL);
}

// The process CPU table of the processes on one node, then that node's CPU summary. Returns 1
// when the target VDC is refused, 0 otherwise.
extern "C" int runview_cli_show_proc_cpu_generic(cmd_paraminfo *ctx, uint32_t node) {
    uint16_t target = rv::find_vdc_param(ctx);
    uint16_t current = rv::current_vdc();
    rxhandle rx = cmd_paraminfo_to_rxhandle(ctx);
    uint32_t info_type = rv::info_type_for(ctx->cmd_id);
    rv::vdc_check check = rv::check_target_vdc(ctx, target, current);
    if (check != rv::vdc_check::proceed) return rv::vdc_check_result(check);

    rv::print_proc_cpu_header(rx);

    rv::pager p;
    rv::pager_start(&p, ctx, info_type, 0, 0, nullptr, target, node, PROC_INFO_REC_SIZE);
    while (rv::pager_next(&p)) {
        auto *rec = static_cast<proc_info_rec *>(p.record);
        rv::fix_proc_info_rec(rec);
        rv::print_proc_cpu_row(rx, rec, ctx->cmd_id);
        rv::pager_set_cursor(&p, rec->cursor_key, rec->pid, nullptr, 0);
    }
    rv::pager_end(&p);

    std::putchar('\n');
    runview_print_cpu_util(rx, ctx, node);
    rv::send_output(rx, "runview_cli_show_proc_cpu_generic", 846);
    return 0;
}

// The process CPU table of the line card in slot PARAM_CPU_MODULE. Returns 0 after a table, 1 for
// a bad slot or VDC, or the platform's code when the module directory cannot be read.
extern "C" int runview_cli_show_proc_cpu_module(cmd_paraminfo *ctx) {
    uint32_t q_handle = RV_NO_QUEUE;
    rv::get_mts_q_handle(ctx, &q_handle);
    module_entry *dir = nullptr;
    int result = rv::show_module(ctx, q_handle, &dir);
    std::free(dir);
    rv::release_mts_q_handle(ctx, &q_handle);
    return result;
}
