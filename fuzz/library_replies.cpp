// Fuzz target: every handler of the library against service replies and platform answers drawn
// from the input (platform_stand_in): replies of any length up to 64 KiB and any content, any
// status, no reply block at all, as many pages as the input holds. The library may not read
// past a reply, leak a block or a queue, or loop once the answers run out.
//
// The input: the handler (a byte), the command context (cmd id, flags, lookup argument, current
// VDC, up to 12 parameters), a node, for the entries that take more than a context their own
// arguments (16-bit length, bytes), the exchange answers (16-bit length, bytes), and then the
// answers of the other platform functions.
#include "platform_stand_in.h"

#include <runview.h>
#include <runview/records.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <sanitizer/common_interface_defs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using handler_fn = int (*)(cmd_paraminfo *);

const handler_fn HANDLERS[] = {
    runview_cli_show_proc,            runview_cli_show_proc_cpu,
    runview_cli_show_proc_cpu_module, runview_cli_show_proc_cpu_hist,
    runview_cli_show_cpu_history_data, runview_cli_show_proc_mem,
    runview_cli_show_proc_mem_physical, runview_cli_show_proc_log,
    runview_cli_show_proc_log_vdc_all, runview_cli_show_proc_log_pid,
    runview_cli_show_proc_log_details, runview_cli_clear_proc_log_pid,
    runview_cli_clear_proc_log_all,   runview_cli_clear_proc_log_vdc_all,
    runview_show_system_statistics,   runview_show_system_statistics_module,
    runview_show_system_statistics_module_all,
};
constexpr size_t HANDLER_COUNT = sizeof HANDLERS / sizeof HANDLERS[0];
// The entry points that take more than a context come after the table.
enum extra_entry {
    ENTRY_CPU_GENERIC = HANDLER_COUNT,
    ENTRY_PRINT_CPU_UTIL,
    ENTRY_MODULE_INTERNAL,
    ENTRY_PRINT_STAT_MODULE,
    ENTRY_GET_INFO,
    ENTRY_COUNT
};

// The parameter ids a context may carry: every id the handlers look for, and a few they do not.
const uint32_t PARAM_IDS[] = {PARAM_PID,          PARAM_INTERVAL, PARAM_VDC,
                              PARAM_MODULE,       PARAM_PHYSICAL, PARAM_HISTORY_DATA,
                              PARAM_CPU_MODULE,   0,              5,
                              0xFFFFFFFFu};
constexpr uint8_t NULL_SLOT = 0xFE; // a parameter slot left null
constexpr uint8_t RAW_ID = 0xFF;    // an id given in full

// A command context with stable storage for its parameters' values.
struct context {
    cmd_paraminfo info{};
    std::deque<cmd_param> params;
    std::deque<uint32_t> values;
};

void read_context(fz::byte_stream &s, context &c, fz::platform_script &script) {
    std::memset(&c.info, 0, sizeof c.info);
    c.info.cmd_id = s.u8();
    uint8_t flags = s.u8();
    c.info.q_handle = (flags & 1) != 0 ? 0x77u : RV_NO_QUEUE;
    c.info.on_sup = (flags >> 1) & 1;
    c.info.sup_state = (flags >> 3) & 3;
    script.rx = (flags & 4) != 0 ? 0 : 7;
    script.sends_fail = (flags & 0x20) != 0;
    script.context_queue = c.info.q_handle;
    c.info.svc_lookup_arg = s.u8();
    script.current_vdc = s.u16();
    size_t n = s.u8() % 13;
    for (size_t i = 0; i < n; ++i) {
        uint8_t pick = s.u8();
        if (pick == NULL_SLOT) {
            c.info.params[c.info.param_count++] = nullptr;
            continue;
        }
        uint32_t id = pick == RAW_ID ? s.u32() : PARAM_IDS[pick % (sizeof PARAM_IDS / sizeof PARAM_IDS[0])];
        uint8_t kind = s.u8();
        const void *value = nullptr;
        if ((kind & 1) == 0) {
            // A 16-bit value (a VDC) is read from the first two bytes in host order.
            uint32_t v = s.u32();
            if ((kind & 2) != 0) {
                uint16_t v16 = static_cast<uint16_t>(v);
                v = 0;
                std::memcpy(&v, &v16, sizeof v16);
            }
            c.values.push_back(v);
            value = &c.values.back();
        }
        c.params.push_back(cmd_param{id, value});
        c.info.params[c.info.param_count++] = &c.params.back();
    }
}

int run_extra(int entry, cmd_paraminfo *ctx, rxhandle rx, uint32_t node, fz::byte_stream &s) {
    switch (entry) {
    case ENTRY_CPU_GENERIC:
        return runview_cli_show_proc_cpu_generic(ctx, node);
    case ENTRY_PRINT_CPU_UTIL:
        runview_print_cpu_util(rx, ctx, node);
        return 0;
    case ENTRY_MODULE_INTERNAL:
        return runview_show_system_statistics_module_internal(rx, ctx, s.u8() & 1);
    case ENTRY_PRINT_STAT_MODULE: {
        // The tables as the report's driver makes them: slot_count entries of each.
        uint32_t slots = s.u8();
        int all = s.u8() & 1;
        std::vector<uint8_t> dir_bytes = s.bytes(static_cast<size_t>(slots) * MODULE_ENTRY_SIZE);
        auto *dir = static_cast<module_entry *>(std::calloc(slots + 1, sizeof(module_entry)));
        auto *stats = static_cast<sys_stat_rec *>(std::calloc(slots + 1, sizeof(sys_stat_rec)));
        auto *texts = static_cast<char *>(std::calloc(slots + 1, 256));
        if (!dir_bytes.empty()) std::memcpy(dir, dir_bytes.data(), dir_bytes.size());
        int rc = runview_print_stat_module(rx, ctx, dir, stats, texts, slots, all);
        std::free(dir);
        std::free(stats);
        std::free(texts);
        return rc;
    }
    default: {
        uint32_t cursor_a = s.u32(), cursor_b = s.u32(), info_type = s.u8(), req_kind = s.u8();
        uint16_t vdc = s.u16();
        bool has_name = s.flag();
        std::string name = s.text(100);
        uint32_t len = 0;
        void *reply = nullptr;
        int rc = runview_cmi_get_info(ctx, cursor_a, cursor_b, has_name ? name.c_str() : nullptr,
                                      info_type, req_kind, &len, &reply, vdc, node);
        std::free(reply);
        return rc;
    }
    }
}

// The interval the handler will see: the value of the last PARAM_INTERVAL.
uint32_t interval_of(const cmd_paraminfo &ctx) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < ctx.param_count; ++i) {
        const cmd_param *p = ctx.params[i];
        if (p != nullptr && p->id == PARAM_INTERVAL) {
            v = 0;
            if (p->value != nullptr) std::memcpy(&v, p->value, sizeof v);
        }
    }
    return v;
}

// The module reports repeat until a pass fails, and a pass with no module present cannot fail:
// only the operator's ctrl-c ends them, which kills the shell's command child. Such a run gets a
// child process of its own and is interrupted after a few passes; whatever the child meets is
// a finding of this input.
bool repeats_until_interrupted(int entry, const cmd_paraminfo &ctx) {
    bool module_report = entry == ENTRY_MODULE_INTERNAL;
    if (static_cast<size_t>(entry) < HANDLER_COUNT)
        module_report = HANDLERS[entry] == runview_show_system_statistics_module ||
                        HANDLERS[entry] == runview_show_system_statistics_module_all;
    return module_report && interval_of(ctx) != 0;
}

void run_entry(int entry, context &c, const fz::platform_script &script, uint32_t node,
               const std::vector<uint8_t> &arg_bytes) {
    fz::stand_in_begin(script);
    if (static_cast<size_t>(entry) < HANDLER_COUNT) {
        HANDLERS[entry](&c.info);
    } else {
        fz::byte_stream args(arg_bytes.data(), arg_bytes.size());
        run_extra(entry, &c.info, script.rx, node, args);
    }
    fz::stand_in_end();
}

std::string child_report_prefix() {
    const char *tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/library_replies-child";
}

void run_in_child(int entry, context &c, fz::platform_script script, uint32_t node,
                  const std::vector<uint8_t> &arg_bytes) {
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) fz::fail("cannot fork");
    if (child == 0) {
        // The sanitizers write what they find in the child to a file of its own, named here
        // (left alone they would name one in the working folder).
        __sanitizer_set_report_path(child_report_prefix().c_str());
        script.interrupt_after = 8;
        run_entry(entry, c, script, node, arg_bytes);
        // Ended by itself (a pass failed). Its leaks are those of the same handler in one pass,
        // which the runs without an interval check; scanning the heap here would cost more than
        // the rest of the run.
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string why = "the repeating command failed in its child process; its report: " +
                          child_report_prefix() + "." + std::to_string(child);
        fz::fail(why.c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::byte_stream s(data, size);
    int entry = s.u8() % ENTRY_COUNT;
    context c;
    fz::platform_script script;
    read_context(s, c, script);
    uint32_t node = s.u32();
    // The entries that take more than a context have arguments of their own.
    std::vector<uint8_t> arg_bytes;
    if (static_cast<size_t>(entry) >= HANDLER_COUNT) arg_bytes = s.bytes(s.u16());
    std::vector<uint8_t> exchange_bytes = s.bytes(s.u16());
    std::vector<uint8_t> lookup_bytes = s.rest();
    script.exchanges = fz::byte_stream(exchange_bytes.data(), exchange_bytes.size());
    script.lookups = fz::byte_stream(lookup_bytes.data(), lookup_bytes.size());
    if (repeats_until_interrupted(entry, c.info)) run_in_child(entry, c, script, node, arg_bytes);
    else run_entry(entry, c, script, node, arg_bytes);
    return 0;
}
