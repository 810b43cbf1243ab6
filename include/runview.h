/* runview: the command handlers of the switch shell's process and resource commands.
 *
 * The shell calls one handler per command with the command context and takes its result:
 * 0 when the command ran, 1 when it was refused or failed before any output (a few handlers
 * return other values; each says so). Everything else in the library is hidden. */
#ifndef RUNVIEW_H
#define RUNVIEW_H

#include <runview/platform.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RUNVIEW_API __attribute__((visibility("default")))

struct proc_log_rec;
struct module_entry;
struct sys_stat_rec;

/* Process table of the target VDC. */
RUNVIEW_API int runview_cli_show_proc(cmd_paraminfo *ctx);

/* Process CPU table of the supervisor, of one line-card module, or of any node. */
RUNVIEW_API int runview_cli_show_proc_cpu(cmd_paraminfo *ctx);
RUNVIEW_API int runview_cli_show_proc_cpu_module(cmd_paraminfo *ctx);
RUNVIEW_API int runview_cli_show_proc_cpu_generic(cmd_paraminfo *ctx, uint32_t node);
RUNVIEW_API void runview_print_cpu_util(rxhandle rx, cmd_paraminfo *ctx, uint32_t node);

/* CPU history graphs and the per-second listing. */
RUNVIEW_API int runview_cli_show_proc_cpu_hist(cmd_paraminfo *ctx);
RUNVIEW_API int runview_cli_show_cpu_history_data(cmd_paraminfo *ctx);

/* Process memory, and its physical form. */
RUNVIEW_API int runview_cli_show_proc_mem(cmd_paraminfo *ctx);
RUNVIEW_API int runview_cli_show_proc_mem_physical(cmd_paraminfo *ctx);

/* Process exit log: listings, log contents, clearing. */
RUNVIEW_API int runview_cli_show_proc_log(cmd_paraminfo *ctx);
RUNVIEW_API int runview_cli_show_proc_log_vdc_all(cmd_paraminfo *ctx);
RUNVIEW_API int runview_cli_show_proc_log_pid(cmd_paraminfo *ctx);
RUNVIEW_API int runview_cli_show_proc_log_details(cmd_paraminfo *ctx);
RUNVIEW_API int runview_cli_clear_proc_log_pid(cmd_paraminfo *ctx);
RUNVIEW_API int runview_cli_clear_proc_log_all(cmd_paraminfo *ctx);
RUNVIEW_API int runview_cli_clear_proc_log_vdc_all(cmd_paraminfo *ctx);
RUNVIEW_API void disp_process_log_content_detail(rxhandle rx, struct proc_log_rec *rec);
RUNVIEW_API void disp_process_log_content_pid(rxhandle rx, struct proc_log_rec *rec);

/* Internal snapshots of the host's own process view. */
RUNVIEW_API int runview_cli_show_internal_proc_cpu(cmd_paraminfo *ctx);
RUNVIEW_API int runview_cli_show_internal_proc_mem(cmd_paraminfo *ctx);

/* System resources of the supervisor. */
RUNVIEW_API int runview_show_system_statistics(cmd_paraminfo *ctx);

/* Module resources: one module, every module, the driver and the report body.
 * error_texts holds 256 bytes per slot. */
RUNVIEW_API int runview_show_system_statistics_module(cmd_paraminfo *ctx);
RUNVIEW_API int runview_show_system_statistics_module_all(cmd_paraminfo *ctx);
RUNVIEW_API int runview_show_system_statistics_module_internal(rxhandle rx, cmd_paraminfo *ctx,
                                                               int all_modules);
RUNVIEW_API int runview_print_stat_module(rxhandle rx, cmd_paraminfo *ctx,
                                          struct module_entry *directory,
                                          struct sys_stat_rec *stats, char *error_texts,
                                          uint32_t slot_count, int all_modules);

/* One opcode 3621 exchange with the system manager; returns the exchange's result. */
RUNVIEW_API int runview_cmi_get_info(cmd_paraminfo *ctx, uint32_t cursor_a, uint32_t cursor_b,
                                     const char *name, uint32_t info_type, uint32_t req_kind,
                                     uint32_t *reply_len, void **reply, uint16_t vdc,
                                     uint32_t node);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* RUNVIEW_H */
