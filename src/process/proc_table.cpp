// The process table: running processes paged by cursor, then the not-running list in one reply,
// then the legend.
#include "frame/frame.h"
#include "service/service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rv {
namespace {

enum proc_column { COL_PID, COL_STATE, COL_PC, COL_START_CNT, COL_TTY, COL_TYPE, COL_NAME, COL_COUNT };

// Field numbers of the columns: cmd_id 8 has its own set, every other command the second.
constexpr uint32_t TAGS[2][COL_COUNT] = {
    {0x30FF0001, 0x30FF0002, 0x30FF0003, 0x14FF0004, 0x30FF0005, 0x30FF0006, 0x30FF0007},
    {0x30FF0037, 0x30FF0038, 0x30FF0039, 0x14FF003A, 0x30FF003B, 0x30FF003C, 0x30FF003D},
};

const uint32_t *tags_for(uint32_t cmd_id) { return TAGS[cmd_id == 8 ? 0 : 1]; }

constexpr char ROW_FORMAT[] = "%5s  %5s  %8s  %11s  %4s  %4s  %s\n";
constexpr size_t TYPE_TEXT_SIZE = 8;

constexpr char LEGEND[] = "State: R(runnable), S(sleeping), Z(defunct)\n\n"
                           "Type:  U(unknown), O(non sysmgr)\n"
                           "       VL(vdc-local), VG(vdc-global), VU(vdc-unaware)\n"
                           "       NR(not running), ER(terminated etc)\n";

// Writes the abbreviation of a process type code into buf.
void type_code_text(uint32_t type, char *buf, size_t size) {
    static const char *const names[] = {"U", "O", "VU", "VL", "VG"};
    std::snprintf(buf, size, "%s", type < 5 ? names[type] : "X");
}

// Writes the column names and the rule under them.
void print_proc_header(rxhandle rx) {
    char heading[128];
    std::snprintf(heading, sizeof heading, "\n%-5s  %-5s  %-8s  %-11s  %-4s  %-4s  %s\n", "PID", "State",
                  "PC", "Start_cnt", "TTY", "Type", "Process");
    cmd_prt(rx, heading);
    cmd_prt(rx, "-----  -----  --------  -----------  ----  ----  -------------\n");
}

// One row of a running process; rec has been through fix_proc_info_rec.
void print_running_row(rxhandle rx, const proc_info_rec *rec, uint32_t cmd_id) {
    const uint32_t *tag = tags_for(cmd_id);
    char pid[16], state[2], pc[64], type[TYPE_TEXT_SIZE];
    std::snprintf(pid, sizeof pid, "%d", static_cast<int32_t>(rec->pid));
    std::snprintf(state, sizeof state, "%c", rec->state);
    std::snprintf(pc, sizeof pc, "%8lx", static_cast<unsigned long>(rec->pc));
    type_code_text(rec->type, type, sizeof type);

    cmd_prt_arg a[COL_COUNT];
    cmd_prt_arg_make(&a[COL_PID], tag[COL_PID], pid, sizeof pid);
    cmd_prt_arg_make(&a[COL_STATE], tag[COL_STATE], state, sizeof state);
    cmd_prt_arg_make(&a[COL_PC], tag[COL_PC], pc, sizeof pc);
    cmd_prt_arg_make(&a[COL_START_CNT], tag[COL_START_CNT], &rec->start_cnt, sizeof rec->start_cnt);
    cmd_prt_arg_make(&a[COL_TTY], tag[COL_TTY], rec->tty, sizeof rec->tty);
    cmd_prt_arg_make(&a[COL_TYPE], tag[COL_TYPE], type, sizeof type);
    cmd_prt_arg_make(&a[COL_NAME], tag[COL_NAME], rec->name, sizeof rec->name);
    cmd_prt(rx, ROW_FORMAT, &a[COL_PID], &a[COL_STATE], &a[COL_PC], &a[COL_START_CNT], &a[COL_TTY],
            &a[COL_TYPE], &a[COL_NAME]);
}

// One row of the not-running list; rec is used as the service sent it.
void print_not_running_row(rxhandle rx, const proc_info_rec *rec, uint32_t cmd_id) {
    const uint32_t *tag = tags_for(cmd_id);
    static const char dash[] = "-";
    const char *state = rec->state == 'N' ? "NR" : "ER";
    char type[TYPE_TEXT_SIZE];
    type_code_text(rec->type, type, sizeof type);

    cmd_prt_arg a[COL_COUNT];
    cmd_prt_arg_make(&a[COL_PID], tag[COL_PID], dash, 1);
    cmd_prt_arg_make(&a[COL_STATE], tag[COL_STATE], state, 2);
    cmd_prt_arg_make(&a[COL_PC], tag[COL_PC], dash, 1);
    cmd_prt_arg_make(&a[COL_START_CNT], tag[COL_START_CNT], &rec->start_cnt, sizeof rec->start_cnt);
    cmd_prt_arg_make(&a[COL_TTY], tag[COL_TTY], dash, 1);
    cmd_prt_arg_make(&a[COL_TYPE], tag[COL_TYPE], type, sizeof type);
    cmd_prt_arg_make(&a[COL_NAME], tag[COL_NAME], rec->name, sizeof rec->name);
    cmd_prt(rx, ROW_FORMAT, &a[COL_PID], &a[COL_STATE], &a[COL_PC], &a[COL_START_CNT], &a[COL_TTY],
            &a[COL_TYPE], &a[COL_NAME]);
}

} // namespace
} // namespace rv

// Shows the running and the not-running processes of the target VDC. Returns 1 when the target
// VDC is refused, 0 otherwise (also when it does not exist or the send failed).
extern "C" int runview_cli_show_proc(cmd_paraminfo *ctx) {
    uint16_t target = rv::find_vdc_param(ctx);
    uint16_t current = rv::current_vdc();
    rxhandle rx = cmd_paraminfo_to_rxhandle(ctx);
    rv::vdc_check check = rv::check_target_vdc(ctx, target, current);
    if (check != rv::vdc_check::proceed) return rv::vdc_check_result(check);

    rv::print_proc_header(rx);

    rv::pager p;
    rv::pager_start(&p, ctx, INFO_PROCESSES, 0, 0, nullptr, target, NODE_LOCAL, PROC_INFO_REC_SIZE);
    while (rv::pager_next(&p)) {
        auto *rec = static_cast<proc_info_rec *>(p.record);
        rv::fix_proc_info_rec(rec);
        rv::print_running_row(rx, rec, ctx->cmd_id);
        rv::pager_set_cursor(&p, rec->cursor_key, rec->pid, nullptr, 0);
    }
    rv::pager_end(&p);

    void *reply = nullptr;
    uint32_t count = 0;
    if (rv::get_proc_list(ctx, INFO_NOT_RUNNING, 1, 0, target, &reply, &count) != 0) {
        std::puts("Process information is not available at this time.");
        std::puts("Please try again later.");
    } else {
        // The block is only byte-aligned as far as we know; each record is copied out whole.
        const auto *bytes = static_cast<const uint8_t *>(reply);
        for (uint32_t i = 0; i < count; ++i) {
            proc_info_rec rec;
            std::memcpy(&rec, bytes + static_cast<size_t>(i) * PROC_INFO_REC_SIZE, sizeof rec);
            rv::print_not_running_row(rx, &rec, ctx->cmd_id);
        }
    }
    std::free(reply);

    cmd_prt(rx, "\n");
    cmd_prt(rx, rv::LEGEND);
    rv::send_output(rx, "runview_cli_show_proc", 635);
    return 0;
}
