/* The functions a platform must provide to the runview command library.
 *
 * The library calls the platform only through these declarations and leaves them to be resolved
 * when it is loaded, so any implementation of them can stand in: the real platform
 * (librunview-platform.so) or the test double. Integers are host order unless a record says
 * otherwise. This header compiles alone as C and as C++. */
#ifndef RUNVIEW_PLATFORM_H
#define RUNVIEW_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the platform library exports: these functions and the host entry points of
 * runview/host_output.h and runview/host_transport.h; everything else in it is hidden. */
#if defined(__GNUC__)
#define RV_PLATFORM_API __attribute__((visibility("default")))
#else
#define RV_PLATFORM_API
#endif

/* ---- command context (owned by the shell) ---- */

typedef struct cmd_param {
    uint32_t id;
    const void *value;
} cmd_param;

typedef struct cmd_paraminfo {
    uint8_t param_count;
    uint32_t svc_lookup_arg;
    uint32_t on_sup;
    uint32_t q_handle; /* 0xFFFFFFFF: none */
    uint32_t cmd_id;
    uint8_t cmi_ctx_a[64];
    uint8_t cmi_ctx_b[64];
    cmd_param *params[255]; /* slots 0 .. param_count-1 are filled */
    uint32_t sup_state;
    uint32_t shell_rx; /* shell-private: the command's output handle */
} cmd_paraminfo;

/* Parameter ids. */
#define PARAM_PID 1u
#define PARAM_INTERVAL 2u
#define PARAM_VDC 3u
#define PARAM_MODULE 4u
#define PARAM_PHYSICAL 6u
#define PARAM_HISTORY_DATA 7u
#define PARAM_CPU_MODULE 0x11FF0011u

#define RV_NO_QUEUE 0xFFFFFFFFu

/* ---- output channel ---- */

typedef uint32_t rxhandle; /* 0: none */

typedef struct cmd_prt_arg {
    uint32_t tag;
    uint32_t size;
    const void *value;
} cmd_prt_arg;

typedef struct cmd_decimal {
    int32_t zero0, zero1, int_part, hundredths, digits;
} cmd_decimal;

/* Field tag: kind byte, 0xFF, 16-bit field number. */
#define FT_INT 0x11u
#define FT_UINT 0x14u
#define FT_STRING 0x30u
#define FT_DECIMAL 0x45u
#define CMD_FIELD_TAG(kind, number) (((uint32_t)(kind) << 24) | 0x00FF0000u | ((uint32_t)(number) & 0xFFFFu))
#define CMD_FIELD_KIND(tag) ((uint32_t)(tag) >> 24)
#define CMD_FIELD_NUMBER(tag) ((uint32_t)(tag) & 0xFFFFu)

RV_PLATFORM_API rxhandle cmd_paraminfo_to_rxhandle(const cmd_paraminfo *ctx);
RV_PLATFORM_API int cmd_prt_arg_make(cmd_prt_arg *arg, uint32_t tag, const void *value,
                                     uint32_t size);
RV_PLATFORM_API cmd_prt_arg cmd_tuple(uint32_t tag, const void *value);
/* each %s takes one const cmd_prt_arg * */
RV_PLATFORM_API int cmd_prt(rxhandle rx, const char *format, ...);
RV_PLATFORM_API int cmd_prt_send(rxhandle rx);
RV_PLATFORM_API uint32_t cmd_req_cmdId_getnext(rxhandle rx);

/* ---- message transport and request/response ---- */

#define REQ_GET 1u
#define REQ_GETNEXT 2u
#define REQ_CLEAR 4u

#define NODE_LOCAL 0xDEADBEAFu

RV_PLATFORM_API uint32_t mts_bind(uint32_t kind, uint32_t sap, uint32_t flags, const char *name);
RV_PLATFORM_API int mts_unbind(uint32_t handle, uint32_t flags);
RV_PLATFORM_API int mts_errno_get(int which);
RV_PLATFORM_API int cmi_req_resp(uint32_t opcode, uint32_t req_kind, const void *req, void **reply,
                                 uint32_t *len, void *ctx_a, void *ctx_b, uint32_t c91,
                                 uint32_t q_handle, uint32_t caller);
RV_PLATFORM_API int cmi_remote_req_resp(uint32_t opcode, uint32_t req_kind, const void *req,
                                        void **reply, uint32_t *len, void *ctx_a, void *ctx_b,
                                        uint32_t c91, uint32_t node, uint32_t q_handle,
                                        uint32_t caller);
RV_PLATFORM_API const char *syserr2str(int code);
RV_PLATFORM_API void tosk_print_mts_error_message(int which, int err);

/* ---- system manager client ---- */

RV_PLATFORM_API uint32_t sysmgrcmn_vdc_id_get(void);
RV_PLATFORM_API uint32_t vdc_is_created(uint32_t vdc, uint32_t *word);
RV_PLATFORM_API int32_t sysmgr_cli_srv_uuid_pid_get(uint32_t q_handle, uint32_t uuid);
RV_PLATFORM_API int32_t get_service_pid(const char *name, uint32_t lookup_arg);
RV_PLATFORM_API void *get_pid_mem_usage(int32_t pid, int32_t zero); /* malloc'd; caller frees */
RV_PLATFORM_API uint32_t get_max_allowed_vdc(void);

/* ---- platform manager ---- */

RV_PLATFORM_API uint32_t pdb_get_max_slot(void); /* sets errno on 0 */
RV_PLATFORM_API int pfm_get_all_modules_in_chassis(uint32_t q_handle, void *entries,
                                                   uint32_t count);
RV_PLATFORM_API int libutils_vchassis_tor(void);
RV_PLATFORM_API int pfm_misc_get_cpu_util(int32_t *sec_avg, int32_t *min_avg, int32_t *min_max,
                                          int32_t *hour_avg, int32_t *hour_max);

/* Sizes of the memory usage block that get_pid_mem_usage hands out. */
#define PID_MEM_USAGE_SIZE 384u
#define PID_MEM_USAGE_NAME_OFFSET 0u
#define PID_MEM_USAGE_VIRTUAL_OFFSET 256u
#define PID_MEM_USAGE_PHYSICAL_OFFSET 296u
#define PID_MEM_USAGE_RSS_OFFSET 336u
#define PID_MEM_USAGE_PID_OFFSET 380u

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus
#define RV_STATIC_ASSERT static_assert
#else
#define RV_STATIC_ASSERT _Static_assert
#endif
RV_STATIC_ASSERT(sizeof(cmd_prt_arg) == 16, "cmd_prt_arg is 16 bytes");
RV_STATIC_ASSERT(offsetof(cmd_prt_arg, value) == 8, "cmd_prt_arg value at 8");
RV_STATIC_ASSERT(sizeof(cmd_decimal) == 20, "cmd_decimal is 20 bytes");
RV_STATIC_ASSERT(offsetof(cmd_decimal, int_part) == 8, "int_part at 8");
RV_STATIC_ASSERT(offsetof(cmd_decimal, hundredths) == 12, "hundredths at 12");
RV_STATIC_ASSERT(offsetof(cmd_paraminfo, svc_lookup_arg) == 4, "svc_lookup_arg at 4");
RV_STATIC_ASSERT(offsetof(cmd_paraminfo, q_handle) == 12, "q_handle at 12");
RV_STATIC_ASSERT(offsetof(cmd_paraminfo, cmd_id) == 16, "cmd_id at 16");
RV_STATIC_ASSERT(offsetof(cmd_paraminfo, cmi_ctx_a) == 20, "cmi_ctx_a at 20");
RV_STATIC_ASSERT(offsetof(cmd_paraminfo, cmi_ctx_b) == 84, "cmi_ctx_b at 84");
RV_STATIC_ASSERT(offsetof(cmd_paraminfo, params) == 152, "params at 152");
RV_STATIC_ASSERT(offsetof(cmd_paraminfo, sup_state) == 2192, "sup_state at 2192");
RV_STATIC_ASSERT(sizeof(cmd_paraminfo) == 2200, "cmd_paraminfo is 2200 bytes");

#endif /* RUNVIEW_PLATFORM_H */
