// The process memory table: one row per process of the target VDC and the total allocated.
#include "process/proc_mem.h"

#include "frame/frame.h"

#include <cstdio>
#include <cstring>

namespace rv {
namespace {

// Holds the heading and the totals line, both of which have a short, bounded length.
constexpr size_t TEXT_BUF = 500;
constexpr size_t STACK_BUF = 64;

// The id is checked before anything is written to the output; after that it only travels to the
// row printer, which ignores it.
bool known_cmd_id(uint32_t id) { return id == 5 || id == 6; }

} // namespace

void print_proc_mem_header(rxhandle rx) {
    char heading[TEXT_BUF];
    std::snprintf(heading, sizeof heading, "\n%-5s  %-8s  %-10s  %-10s  %-17s  %s\n", "PID",
                  "MemAlloc", "MemLimit", "MemUsed", "StackBase/Ptr", "Process");
    // The finished text is passed in the format position, so a heading must not contain a percent
    // sign.
    cmd_prt(rx, heading);
    cmd_prt(rx, "-----  --------  ----------  ----------  -----------------  ----------------\n");
}

// Expects host-order fields, so the record must have been through fix_proc_info_rec first.
void print_proc_mem_row(rxhandle rx, const proc_info_rec *rec, uint32_t) {
    int32_t pid = static_cast<int32_t>(rec->pid);
    uint32_t mem_alloc = rec->mem_alloc;
    uint64_t mem_limit = proc_mem_limit(rec);
    uint32_t mem_used = rec->mem_used;

    char stack[STACK_BUF];
    // Two 8-digit halves and the slash make 17 characters, the width of the StackBase/Ptr heading.
    // Longer addresses widen the row instead of being cut: two of 16 digits take 33 characters,
    // well within the buffer.
    std::snprintf(stack, sizeof stack, "%8lx/%-8lx", static_cast<unsigned long>(rec->stack_base),
                  static_cast<unsigned long>(rec->stack_ptr));
    // A name that fills its 64 bytes has no terminating zero; the copy gives it one.
    char name[sizeof rec->name + 1];
    size_t name_len = strnlen(rec->name, sizeof rec->name);
    std::memcpy(name, rec->name, name_len);
    name[name_len] = '\0';

    cmd_prt_arg a_pid, a_alloc, a_limit, a_used, a_stack, a_name;
    cmd_prt_arg_make(&a_pid, 0x11FF0031u, &pid, sizeof pid);
    cmd_prt_arg_make(&a_alloc, 0x14FF0032u, &mem_alloc, sizeof mem_alloc);
    // Eight bytes, while the two other memory cells pass four under the same leading tag byte, so
    // each size must follow its variable's type.
    cmd_prt_arg_make(&a_limit, 0x14FF0033u, &mem_limit, sizeof mem_limit);
    cmd_prt_arg_make(&a_used, 0x14FF0034u, &mem_used, sizeof mem_used);
    cmd_prt_arg_make(&a_stack, 0x30FF0035u, stack, static_cast<uint32_t>(std::strlen(stack) + 1));
    cmd_prt_arg_make(&a_name, 0x30FF0036u, name, static_cast<uint32_t>(name_len + 1));
    cmd_prt(rx, "%5s  %8s  %-10s  %-10s  %s  %s\n", &a_pid, &a_alloc, &a_limit, &a_used, &a_stack,
            &a_name);
}

} // namespace rv

extern "C" int runview_cli_show_proc_mem(cmd_paraminfo *ctx) {
    uint16_t target = rv::find_vdc_param(ctx);
    uint16_t current = rv::current_vdc();
    rxhandle rx = cmd_paraminfo_to_rxhandle(ctx);

    uint32_t cmd_id = cmd_req_cmdId_getnext(rx);
    if (!rv::known_cmd_id(cmd_id)) {
        std::printf("%s: unknown command-id \n", "runview_cli_show_proc_mem");
        return 1;
    }
    // The physical form lists services, not the VDC's processes: it skips the VDC check.
    if (rv::has_param(ctx, PARAM_PHYSICAL)) return runview_cli_show_proc_mem_physical(ctx);

    // Runs before the heading, so a refused target leaves no empty table behind.
    rv::vdc_check outcome = rv::check_target_vdc(ctx, target, current);
    if (outcome != rv::vdc_check::proceed) return rv::vdc_check_result(outcome);

    rv::print_proc_mem_header(rx);
    // Widened before adding, so the total does not wrap at 2^32.
    uint64_t total = 0;
    rv::pager p;
    rv::pager_start(&p, ctx, INFO_MEMORY, 0, 0, nullptr, target, NODE_LOCAL, PROC_INFO_REC_SIZE);
    // The order inside matters: the record is fixed up before any field is read, and the cursor is
    // set from its key and pid before the next pager_next.
    while (rv::pager_next(&p)) {
        auto *rec = static_cast<proc_info_rec *>(p.record);
        rv::fix_proc_info_rec(rec);
        // Two processes of 3,000,000,000 bytes add up to 6,000,000,000; a 32-bit sum would show
        // 1,705,032,704.
        total += static_cast<uint64_t>(rec->mem_alloc);
        rv::print_proc_mem_row(rx, rec, cmd_id);
        rv::pager_set_cursor(&p, rec->cursor_key, rec->pid, nullptr, 0);
    }
    rv::pager_end(&p);

    char line[rv::TEXT_BUF];
    // With no records the loop adds nothing, and this line still appears with a total of 0.
    std::snprintf(line, sizeof line, "\nAll processes: MemAlloc = %llu\n",
                  static_cast<unsigned long long>(total));
    cmd_prt(rx, line);
    rv::send_output(rx, "runview_cli_show_proc_mem", 1481);
    return 0;
}
