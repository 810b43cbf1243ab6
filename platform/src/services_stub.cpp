// Placeholder services until the transport to the node agent exists: every exchange fails and
// the host looks like one VDC with no modules.
#include <runview/platform.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {

// Gives fixed answers and keeps no state of its own. Binding yields RV_NO_QUEUE with errno set to
// ENOSYS, and the request calls return ENOSYS with a zero reply length. The VDC queries agree with
// one another: the current id is 1, only 1 exists, and at most one is allowed.
uint32_t mts_bind(uint32_t, uint32_t, uint32_t, const char *) { errno = ENOSYS; return RV_NO_QUEUE; }
int mts_unbind(uint32_t, uint32_t) { return 0; }
int mts_errno_get(int) { return ENOSYS; }
int cmi_req_resp(uint32_t, uint32_t, const void *, void **, uint32_t *len, void *, void *, uint32_t,
                 uint32_t, uint32_t) {
    // Only the length is reset; the reply pointer is left unwritten, so callers must go by the
    // return code.
    if (len != nullptr) *len = 0;
    return ENOSYS;
}
int cmi_remote_req_resp(uint32_t, uint32_t, const void *, void **, uint32_t *len, void *, void *,
                        uint32_t, uint32_t, uint32_t, uint32_t) {
    if (len != nullptr) *len = 0;
    return ENOSYS;
}
const char *syserr2str(int code) { return code == 0 ? "Success" : std::strerror(code); }
void tosk_print_mts_error_message(int, int err) { std::printf("%% Error: %s\n", std::strerror(err)); }

uint32_t sysmgrcmn_vdc_id_get(void) { return 1; }
uint32_t vdc_is_created(uint32_t vdc, uint32_t *) { return vdc == 1 ? 1 : 0; }
int32_t sysmgr_cli_srv_uuid_pid_get(uint32_t, uint32_t) { return -1; }
int32_t get_service_pid(const char *, uint32_t) { return -1; }
void *get_pid_mem_usage(int32_t, int32_t) { return nullptr; }
uint32_t get_max_allowed_vdc(void) { return 1; }

uint32_t pdb_get_max_slot(void) { return 1; }
int pfm_get_all_modules_in_chassis(uint32_t, void *entries, uint32_t count) {
    // The entries are zeroed, at 16 bytes each, even though the call reports failure.
    std::memset(entries, 0, static_cast<size_t>(count) * 16);
    return ENOSYS;
}
int libutils_vchassis_tor(void) { return 0; }
// None of the five arrays is written.
int pfm_misc_get_cpu_util(int32_t *, int32_t *, int32_t *, int32_t *, int32_t *) { return ENOSYS; }

} // extern "C"
