// The process log listing: the entries of one VDC, or of every VDC in turn.
#include "frame/frame.h"
#include "process/proc_log_rec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace rv {
namespace {

enum log_column { COL_VDC, COL_PROCESS, COL_PID, COL_NORMAL_EXIT, COL_STACK, COL_CORE, COL_TIME, LOG_COLUMNS };

using log_tags = uint32_t[LOG_COLUMNS];

// The per-VDC listing's tags by command id (any other id: all 0), and the all-VDC listing's.
constexpr log_tags TAGS_CMD_10 = {0x11FF001C, 0x30FF001D, 0x11FF001E, 0x30FF001F,
                                  0x30FF0020, 0x30FF0021, 0x30FF0022};
constexpr log_tags TAGS_CMD_11 = {0x11FF0044, 0x30FF0045, 0x11FF0046, 0x30FF0047,
                                  0x30FF0048, 0x30FF0049, 0x30FF004A};
constexpr log_tags TAGS_VDC_ALL = {0x11FF0025, 0x30FF0026, 0x11FF0027, 0x30FF0028,
                                   0x30FF0029, 0x30FF002A, 0x30FF002B};
constexpr log_tags TAGS_NONE = {};

constexpr char ROW_FORMAT[] = "%3s %-15s  %-6s  %11s  %5s  %5s %s";

constexpr size_t TIME_TEXT_SIZE = 128;
constexpr size_t HEADER_SIZE = 500;

const char *const CORE_NOTE =
    "\nNOTE: core files reside on active sup, run \"show cores\" on active to list the core files.\n";

void set_flag(char (&text)[2], uint8_t flag) {
    text[0] = flag != 0 ? 'Y' : 'N';
    text[1] = '\0';
}

void print_row(rxhandle rx, uint16_t vdc, const proc_log_rec *rec, const log_tags &tags) {
    char name[64];
    if (!proc_log_entry_name(rec, name)) return;

    int32_t vdc_value = vdc;
    int32_t pid = rec->pid;
    char normal_exit[2], stack[2], core[2];
    set_flag(normal_exit, rec->normal_exit);
    set_flag(stack, rec->stack);
    set_flag(core, rec->core);
    // ctime's text ends in the newline that ends the row.
    time_t created = rec->log_time;
    char ctime_text[32];
    const char *rendered = ctime_r(&created, ctime_text);
    char time_text[TIME_TEXT_SIZE];
    std::snprintf(time_text, sizeof time_text, "%s", rendered != nullptr ? rendered : "\n");

    cmd_prt_arg args[LOG_COLUMNS];
    cmd_prt_arg_make(&args[COL_VDC], tags[COL_VDC], &vdc_value, sizeof vdc_value);
    cmd_prt_arg_make(&args[COL_PROCESS], tags[COL_PROCESS], name, sizeof name);
    cmd_prt_arg_make(&args[COL_PID], tags[COL_PID], &pid, sizeof pid);
    cmd_prt_arg_make(&args[COL_NORMAL_EXIT], tags[COL_NORMAL_EXIT], normal_exit, sizeof normal_exit);
    cmd_prt_arg_make(&args[COL_STACK], tags[COL_STACK], stack, sizeof stack);
    cmd_prt_arg_make(&args[COL_CORE], tags[COL_CORE], core, sizeof core);
    cmd_prt_arg_make(&args[COL_TIME], tags[COL_TIME], time_text, sizeof time_text);
    // The row has no newline of its own: the time text brings it.
    cmd_prt(rx, ROW_FORMAT, &args[COL_VDC], &args[COL_PROCESS], &args[COL_PID], &args[COL_NORMAL_EXIT],
            &args[COL_STACK], &args[COL_CORE], &args[COL_TIME]);
}

} // namespace

bool proc_log_entry_name(const proc_log_rec *rec, char (&name)[64]) {
    char entry[sizeof rec->entry];
    std::memset(entry, 0, sizeof entry);
    std::memcpy(entry, rec->entry, strnlen(rec->entry, sizeof rec->entry));
    // The entry may fill all 64 bytes without a NUL: every scan stays within them.
    size_t len = strnlen(entry, sizeof entry);
    const char *underscore = static_cast<const char *>(std::memchr(entry, '_', len));
    if (underscore == nullptr) return false;

    size_t prefix_len = static_cast<size_t>(underscore - entry);
    entry[prefix_len] = '\0';
    char *end = nullptr;
    (void)std::strtol(entry, &end, 16);
    if (end != entry + prefix_len) return false;

    std::memset(name, 0, sizeof name);
    std::memcpy(name, underscore + 1, len - prefix_len - 1);
    return true;
}

void print_proc_log_header(rxhandle rx) {
    char heading[HEADER_SIZE];
    std::snprintf(heading, sizeof heading, "%3s %-15s  %-6s  %-11s  %-5s  %-5s  %s\n", "VDC", "Process",
                  "PID", "Normal-exit", "Stack", "Core", "Log-create-time");
    cmd_prt(rx, heading);
    cmd_prt(rx, "--- ---------------  ------  -----------  -----  -----  ---------------\n");
}

void print_proc_log_row(rxhandle rx, uint16_t vdc, const proc_log_rec *rec, uint32_t cmd_id) {
    print_row(rx, vdc, rec, cmd_id == 10 ? TAGS_CMD_10 : cmd_id == 11 ? TAGS_CMD_11 : TAGS_NONE);
}

void print_proc_log_row_vdc_all(rxhandle rx, uint16_t vdc, const proc_log_rec *rec) {
    print_row(rx, vdc, rec, TAGS_VDC_ALL);
}

namespace {

// Lists the entries of one VDC; a failed request or a missing record ends only this VDC.
void list_vdc(cmd_paraminfo *ctx, rxhandle rx, uint16_t vdc, bool all_vdcs) {
    pager p;
    pager_start(&p, ctx, INFO_LOG, 0, 0, "", vdc, NODE_LOCAL, PROC_LOG_REC_SIZE);
    while (const proc_log_rec *rec = proc_log_page(&p)) {
        if (all_vdcs) print_proc_log_row_vdc_all(rx, vdc, rec);
        else print_proc_log_row(rx, vdc, rec, ctx->cmd_id);
    }
    pager_end(&p);
}

void print_core_note(const cmd_paraminfo *ctx) {
    if (ctx->sup_state == 2) std::printf("%s", CORE_NOTE);
}

} // namespace
} // namespace rv

extern "C" int runview_cli_show_proc_log(cmd_paraminfo *ctx) {
    uint16_t vdc = rv::find_vdc_param(ctx);
    rxhandle rx = cmd_paraminfo_to_rxhandle(ctx);
    rv::print_proc_log_header(rx);
    rv::list_vdc(ctx, rx, vdc, false);
    rv::send_output(rx, "runview_cli_show_proc_log", 1729);
    rv::print_core_note(ctx);
    return 0;
}

extern "C" int runview_cli_show_proc_log_vdc_all(cmd_paraminfo *ctx) {
    // A 32-bit counter, so that a highest VDC of 65535 still ends the loop.
    uint32_t highest = get_max_allowed_vdc() & 0xFFFFu;
    rxhandle rx = cmd_paraminfo_to_rxhandle(ctx);
    if (rx == 0) return 1;
    rv::print_proc_log_header(rx);
    for (uint32_t vdc = 1; vdc <= highest; ++vdc) rv::list_vdc(ctx, rx, static_cast<uint16_t>(vdc), true);
    rv::send_output(rx, "runview_cli_show_proc_log_vdc_all", 1780);
    rv::print_core_note(ctx);
    return 0;
}
