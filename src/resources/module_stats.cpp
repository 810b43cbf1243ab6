// The module resources report: CPU utilisation and processor memory of one module or of every
// module of the chassis, asked of each module's statistics service, once or at an interval.
#include "frame/frame.h"
#include "service/service.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char *DRIVER_NAME = "runview_show_system_statistics_module_internal";
constexpr const char *REPORT_NAME = "runview_print_stat_module";

constexpr size_t ERROR_TEXT_SIZE = 256; // per slot, in the caller's error-text table
constexpr size_t CELL_SIZE = 32;
constexpr size_t ERROR_ROW_SIZE = 200;

constexpr uint32_t TAG_CPU_MODULE = 0x30FF0063; // also the CPU table's error row
constexpr uint32_t TAG_CPU_5SEC = 0x30FF0066;
constexpr uint32_t TAG_CPU_1MIN = 0x30FF0067;
constexpr uint32_t TAG_CPU_5MIN = 0x30FF0068;
constexpr uint32_t TAG_MEM_ERROR = 0x30FF0069;
constexpr uint32_t TAG_MEM_MODULE = 0x30FF006B;
constexpr uint32_t TAG_MEM_TOTAL = 0x30FF006C;
constexpr uint32_t TAG_MEM_SHARE = 0x30FF006D;
constexpr uint32_t TAG_MEM_FREE = 0x30FF006E;

constexpr const char *RULE = "-----------------------------------------------------------\n";

// True when `module` names a slot of the directory; otherwise prints the refusal with the range.
bool chosen_module_valid(uint32_t module, uint32_t slot_count, const char *caller, int number) {
    if (module >= 1 && module <= slot_count) return true;
    std::printf("%s(%d): invalid module number %d, it must be between 1 and %u\n", caller, number,
                static_cast<int>(module), slot_count);
    return false;
}

// A slot is reported when a module sits in it, except slot 2 (index 1) when it is left out.
bool slot_reported(const module_entry *directory, uint32_t index, bool leave_out_slot2) {
    return directory[index].mod_present != 0 && !(leave_out_slot2 && index == 1);
}

char *error_text(char *texts, uint32_t index) { return texts + ERROR_TEXT_SIZE * index; }

// Asks slot s for its statistics into *stat. Returns true when a whole record came back from a
// successful exchange; otherwise the slot's error text says why.
bool ask_module(cmd_paraminfo *ctx, uint32_t q_handle, uint32_t slot, const module_entry &entry,
                sys_stat_rec *stat, char *text) {
    void *reply = nullptr;
    uint32_t len = 0;
    int rc = rv::exchange(OPCODE_SYS_STATS, REQ_GET, nullptr, &reply, &len, ctx, q_handle,
                          rv::module_node_address(slot, entry.mod_type), CALLER_MODULE_REPORT);
    int err = errno;
    if (rc != 0)
        std::snprintf(text, ERROR_TEXT_SIZE, "cmi req-resp with module %d ret %d, errnum %d",
                      static_cast<int>(slot), rc, err);
    bool whole = false;
    if (reply == nullptr) {
        if (text[0] == '\0')
            std::snprintf(text, ERROR_TEXT_SIZE, "cmi req-resp with module %d returned NULL pyld",
                          static_cast<int>(slot));
    } else if (len < SYS_STAT_REC_SIZE) {
        // Never read past the end of a short reply: it is no record at all.
        if (text[0] == '\0')
            std::snprintf(text, ERROR_TEXT_SIZE,
                          "cmi req-resp with module %d returned short pyld, %u bytes",
                          static_cast<int>(slot), len);
    } else {
        std::memcpy(stat, reply, SYS_STAT_REC_SIZE);
        whole = true;
    }
    std::free(reply);
    return whole && rc == 0;
}

void write_cpu_row(rxhandle rx, uint32_t slot, const sys_stat_rec *stat, const char *text) {
    if (text[0] != '\0') {
        char row[ERROR_ROW_SIZE];
        std::snprintf(row, sizeof row, "%24d    %s", static_cast<int>(slot), text);
        cmd_prt_arg arg = cmd_tuple(TAG_CPU_MODULE, row);
        cmd_prt(rx, "%s\n", &arg);
        return;
    }
    char module[CELL_SIZE], sec5[CELL_SIZE], min1[CELL_SIZE], min5[CELL_SIZE];
    std::snprintf(module, sizeof module, "%24d", static_cast<int>(slot));
    std::snprintf(sec5, sizeof sec5, "%9d", rv::stat_i32(stat, STAT_CPU_UTIL_5SEC));
    std::snprintf(min1, sizeof min1, "%9d", rv::stat_i32(stat, STAT_CPU_UTIL_1MIN));
    std::snprintf(min5, sizeof min5, "%10d", rv::stat_i32(stat, STAT_CPU_UTIL_5MIN));
    cmd_prt_arg a = cmd_tuple(TAG_CPU_MODULE, module), b = cmd_tuple(TAG_CPU_5SEC, sec5),
                c = cmd_tuple(TAG_CPU_1MIN, min1), d = cmd_tuple(TAG_CPU_5MIN, min5);
    cmd_prt(rx, "%s %s %s %s\n", &a, &b, &c, &d);
}

void write_memory_row(rxhandle rx, uint32_t slot, const sys_stat_rec *stat, const char *text) {
    if (text[0] != '\0') {
        char row[ERROR_ROW_SIZE];
        std::snprintf(row, sizeof row, "%26d    %s\n", static_cast<int>(slot), text);
        cmd_prt_arg arg = cmd_tuple(TAG_MEM_ERROR, row);
        cmd_prt(rx, "%s", &arg);
        return;
    }
    uint32_t total = rv::stat_u32(stat, STAT_MEM_TOTAL_KB);
    uint32_t used = rv::stat_u32(stat, STAT_MEM_USED_KB);
    // The product is formed in 64 bits: used * 100 passes 2^32 once a module uses about 41 GB.
    int64_t share = total == 0 ? -1 : static_cast<int64_t>(uint64_t{used} * 100u / total);
    char module[CELL_SIZE], total_cell[CELL_SIZE], free_cell[CELL_SIZE], share_cell[CELL_SIZE];
    std::snprintf(module, sizeof module, "%26d", static_cast<int>(slot));
    std::snprintf(total_cell, sizeof total_cell, "%12d", static_cast<int32_t>(total));
    std::snprintf(free_cell, sizeof free_cell, "%10d", rv::stat_i32(stat, STAT_MEM_FREE_KB));
    std::snprintf(share_cell, sizeof share_cell, "%7" PRId64, share);
    cmd_prt_arg a = cmd_tuple(TAG_MEM_MODULE, module), b = cmd_tuple(TAG_MEM_TOTAL, total_cell),
                c = cmd_tuple(TAG_MEM_FREE, free_cell), d = cmd_tuple(TAG_MEM_SHARE, share_cell);
    cmd_prt(rx, "%s %s %s %s\n", &a, &b, &c, &d);
}

// Runs the report body once, or every interval seconds until a pass fails.
int run_passes(rxhandle rx, cmd_paraminfo *ctx, module_entry *directory, sys_stat_rec *stats,
               char *error_texts, uint32_t slot_count, int all_modules) {
    int32_t interval = static_cast<int32_t>(rv::last_param_value(ctx, PARAM_INTERVAL));
    if (interval != 0) {
        std::printf("[show system resources every %d second(s), ctrl-c to exit]\n\n", interval);
        std::fflush(stdout); // seen before the first wait, also when the console is a pipe
    }
    for (;;) {
        sleep(interval != 0 ? static_cast<unsigned>(interval) : 1u);
        int rc = runview_print_stat_module(rx, ctx, directory, stats, error_texts, slot_count,
                                           all_modules);
        if (rc != 0) return rc;
        if (interval == 0) return 0;
    }
}

struct report_tables {
    module_entry *directory;
    sys_stat_rec *stats;
    char *error_texts;
};

// Reads the slot count, checks the chosen module, allocates the tables, reads the directory once
// and runs the passes. Returns 1 after the message of a failed step, else the passes' result.
int prepare_and_run(rxhandle rx, cmd_paraminfo *ctx, int all_modules, uint32_t q_handle,
                    report_tables *t) {
    uint32_t slot_count = rv::read_slot_count(DRIVER_NAME, 2764);
    if (slot_count == 0) return 1;
    // Refused before anything is asked or waited for, so the operator sees the range at once.
    if (all_modules == 0 &&
        !chosen_module_valid(rv::last_param_value(ctx, PARAM_MODULE), slot_count, DRIVER_NAME, 2768))
        return 1;
    t->directory = rv::alloc_directory(slot_count, DRIVER_NAME, 2773);
    if (t->directory == nullptr) return 1;
    t->stats = static_cast<sys_stat_rec *>(std::calloc(slot_count, sizeof(sys_stat_rec)));
    if (t->stats == nullptr) {
        std::printf("%s(%d):  malloc failed\n", DRIVER_NAME, 2782);
        return 1;
    }
    t->error_texts = static_cast<char *>(std::calloc(slot_count, ERROR_TEXT_SIZE));
    if (t->error_texts == nullptr) {
        std::printf("%s(%d):  malloc failed\n", DRIVER_NAME, 2791);
        return 1;
    }
    if (rv::load_directory(q_handle, t->directory, slot_count, DRIVER_NAME, 2804) != 0) return 1;
    return run_passes(rx, ctx, t->directory, t->stats, t->error_texts, slot_count, all_modules);
}

int run_handler(cmd_paraminfo *ctx, int all_modules, const char *name, int number) {
    rxhandle rx = cmd_paraminfo_to_rxhandle(ctx);
    if (rx == 0) std::printf("%s:%d cmd_paraminfo_to_rxhandle failed\n", name, number);
    int result = runview_show_system_statistics_module_internal(rx, ctx, all_modules);
    if (rx != 0) cmd_prt_send(rx);
    return result;
}

} // namespace

extern "C" {

int runview_show_system_statistics_module(cmd_paraminfo *ctx) {
    return run_handler(ctx, 0, "runview_show_system_statistics_module", 2861);
}

int runview_show_system_statistics_module_all(cmd_paraminfo *ctx) {
    return run_handler(ctx, 1, "runview_show_system_statistics_module_all", 2879);
}

int runview_show_system_statistics_module_internal(rxhandle rx, cmd_paraminfo *ctx, int all_modules) {
    uint32_t q_handle = RV_NO_QUEUE;
    rv::get_mts_q_handle(ctx, &q_handle);
    report_tables tables{};
    int result = prepare_and_run(rx, ctx, all_modules, q_handle, &tables);
    std::free(tables.error_texts);
    std::free(tables.stats);
    std::free(tables.directory);
    rv::release_mts_q_handle(ctx, &q_handle);
    if (rx != 0) cmd_prt_send(rx);
    return result;
}

int runview_print_stat_module(rxhandle rx, cmd_paraminfo *ctx, module_entry *directory,
                              sys_stat_rec *stats, char *error_texts, uint32_t slot_count,
                              int all_modules) {
    // Slots are visited by index: slot s at index s - 1.
    uint32_t first = 0, end = slot_count;
    if (all_modules == 0) {
        uint32_t chosen = rv::last_param_value(ctx, PARAM_MODULE);
        if (!chosen_module_valid(chosen, slot_count, REPORT_NAME, 2655)) return 1;
        first = chosen - 1;
        end = chosen;
    }
    uint32_t q_handle = RV_NO_QUEUE;
    rv::get_mts_q_handle(ctx, &q_handle);
    bool leave_out_slot2 = libutils_vchassis_tor() != 0;

    // Every exchange of the pass comes before its first line.
    int result = 0;
    for (uint32_t i = first; i < end; ++i) {
        if (directory[i].mod_present == 0) continue;
        char *text = error_text(error_texts, i);
        text[0] = '\0';
        if (leave_out_slot2 && i == 1) continue;
        if (!ask_module(ctx, q_handle, i + 1, directory[i], &stats[i], text)) result = 1;
    }

    cmd_prt(rx, "CPU Resources:\n");
    cmd_prt(rx, RULE);
    cmd_prt(rx, "  CPU utilization:  Module  5 seconds  1 minute  5 minutes\n");
    cmd_prt(rx, RULE);
    for (uint32_t i = first; i < end; ++i)
        if (slot_reported(directory, i, leave_out_slot2))
            write_cpu_row(rx, i + 1, &stats[i], error_text(error_texts, i));

    cmd_prt(rx, "\n");
    cmd_prt(rx, RULE);
    cmd_prt(rx, "  Processor memory:   Module   Total(KB)   Free(KB)   Used)\n");
    cmd_prt(rx, RULE);
    for (uint32_t i = first; i < end; ++i)
        if (slot_reported(directory, i, leave_out_slot2))
            write_memory_row(rx, i + 1, &stats[i], error_text(error_texts, i));

    rv::release_mts_q_handle(ctx, &q_handle);
    if (rx != 0) cmd_prt_send(rx);
    return result;
}

} // extern "C"
