// The stand-in platform's functions: answers from the script, output rendered and dropped,
// queues counted.
#include "platform_stand_in.h"

#include "prt_render.h"

#include <runview/records.h>
#include <runview/rv_errors.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace fz {
namespace {

struct run_state {
    platform_script script;
    std::set<uint32_t> bound; // queues the library bound and has not unbound
    uint32_t next_queue = 0x100;
    size_t exchanges = 0;
    int mts_errno = 0;
    size_t output_bytes = 0; // rendered so far; the text itself is not kept
    unsigned sleeps = 0;
};

run_state &R() {
    static run_state r;
    return r;
}

// Set on the thread that runs the library; the fuzzer's own threads sleep for real.
thread_local bool running_library = false;

// The failure codes an exchange may end with: the platform's own, POSIX ones, and any other.
uint32_t failure_code(byte_stream &s) {
    static const uint32_t known[] = {RVE_NO_AGENT,    RVE_TIMEOUT,        RVE_BAD_QUEUE,
                                     RVE_BAD_MESSAGE, RVE_NOT_PERMITTED,  RVE_UNKNOWN_OPCODE,
                                     RVE_BAD_REQUEST, RVE_NO_SUCH_NODE,   RVE_SLOT_EMPTY,
                                     RVE_MODULE_TIMEOUT, RVE_MODULE_REFUSED, RVE_NO_MEMORY,
                                     RVE_TOO_LARGE,   RVE_IO,             RVE_NOT_FOUND,
                                     RVE_UNAVAILABLE, RVE_PEER_CLOSED,    EIO,
                                     ETIMEDOUT,       ENOMEM};
    uint8_t pick = s.u8();
    uint32_t code = pick < sizeof known / sizeof known[0] ? known[pick] : s.u32();
    return code != 0 ? code : RVE_IO;
}

// A lookup: not found (-1) for a zero byte, else the 32-bit answer that follows.
int32_t lookup_pid(byte_stream &s) { return s.u8() == 0 ? -1 : static_cast<int32_t>(s.u32()); }

int exchange(const void *req, void **reply, uint32_t *len) {
    run_state &r = R();
    ++r.exchanges;
    // The request is read whole, as the transport would send it: a request shorter than the
    // length the library gave shows here.
    uint32_t req_len = len != nullptr ? *len : 0;
    if (req != nullptr && req_len != 0) {
        std::vector<uint8_t> copy(static_cast<const uint8_t *>(req),
                                  static_cast<const uint8_t *>(req) + req_len);
        (void)copy;
    }
    if (reply != nullptr) *reply = nullptr;
    if (len != nullptr) *len = 0;
    byte_stream &s = r.script.exchanges;
    if (s.empty()) return RVE_IO;
    std::vector<uint8_t> body;
    switch (s.u8() & 3) {
    case 0:
        body = s.bytes(s.u16());
        break;
    case 1:
        return 0; // no reply block
    case 2:
        return static_cast<int>(failure_code(s));
    default:
        body = s.bytes(static_cast<size_t>(s.u8()) * PROC_INFO_REC_SIZE);
        break;
    }
    // As the transport hands it over: one block of exactly the body's length, none when empty.
    if (body.empty()) return 0;
    void *block = std::malloc(body.size());
    std::memcpy(block, body.data(), body.size());
    if (reply != nullptr) *reply = block;
    else std::free(block);
    if (len != nullptr) *len = static_cast<uint32_t>(body.size());
    return 0;
}

} // namespace

void stand_in_begin(const platform_script &script) {
    R() = run_state{};
    R().script = script;
    running_library = true;
}

void stand_in_end() {
    running_library = false;
    if (!R().bound.empty()) fail("a queue the library bound was never unbound");
    R() = run_state{};
}

bool stand_in_running() { return running_library; }

size_t stand_in_exchanges() { return R().exchanges; }

} // namespace fz

using fz::R;

extern "C" {

// ---- output channel ----

rxhandle cmd_paraminfo_to_rxhandle(const cmd_paraminfo *) { return R().script.rx; }

int cmd_prt_arg_make(cmd_prt_arg *arg, uint32_t tag, const void *value, uint32_t size) {
    return rvp::make_arg(arg, tag, value, size);
}

cmd_prt_arg cmd_tuple(uint32_t tag, const void *value) { return rvp::make_tuple(tag, value); }

int cmd_prt(rxhandle rx, const char *format, ...) {
    if (rx == 0) return -1;
    va_list ap;
    va_start(ap, format);
    rvp::rendered r = rvp::render_list(format, ap);
    va_end(ap);
    R().output_bytes += r.text.size();
    return r.rc;
}

int cmd_prt_send(rxhandle rx) {
    if (rx == 0) return -1;
    return R().script.sends_fail ? -1 : 0;
}

uint32_t cmd_req_cmdId_getnext(rxhandle) { return R().script.lookups.u32(); }

// ---- transport ----

uint32_t mts_bind(uint32_t, uint32_t, uint32_t, const char *name) {
    if (name != nullptr) (void)strnlen(name, 256);
    fz::run_state &r = R();
    if (r.script.lookups.u8() == 0xFF) {
        r.mts_errno = ECONNREFUSED;
        return RV_NO_QUEUE;
    }
    uint32_t h = r.next_queue++;
    r.bound.insert(h);
    return h;
}

int mts_unbind(uint32_t handle, uint32_t) {
    fz::run_state &r = R();
    if (handle == r.script.context_queue) fz::fail("the library unbound the context's own queue");
    if (r.bound.erase(handle) == 0) fz::fail("the library unbound a queue it had not bound");
    return 0;
}

int mts_errno_get(int) { return R().mts_errno; }

int cmi_req_resp(uint32_t, uint32_t, const void *req, void **reply, uint32_t *len, void *, void *,
                 uint32_t, uint32_t, uint32_t) {
    return fz::exchange(req, reply, len);
}

int cmi_remote_req_resp(uint32_t, uint32_t, const void *req, void **reply, uint32_t *len, void *,
                        void *, uint32_t, uint32_t, uint32_t, uint32_t) {
    return fz::exchange(req, reply, len);
}

const char *syserr2str(int code) {
    static char text[64];
    std::snprintf(text, sizeof text, "error 0x%x", static_cast<unsigned>(code));
    return text;
}

void tosk_print_mts_error_message(int, int) {}

// ---- system manager ----

uint32_t sysmgrcmn_vdc_id_get(void) { return R().script.current_vdc; }

uint32_t vdc_is_created(uint32_t, uint32_t *word) {
    fz::byte_stream &s = R().script.lookups;
    if (word != nullptr) *word = s.u32();
    return s.u32();
}

int32_t sysmgr_cli_srv_uuid_pid_get(uint32_t, uint32_t) { return fz::lookup_pid(R().script.lookups); }

int32_t get_service_pid(const char *name, uint32_t) {
    if (name != nullptr) (void)strnlen(name, 256);
    return fz::lookup_pid(R().script.lookups);
}

void *get_pid_mem_usage(int32_t, int32_t) {
    fz::byte_stream &s = R().script.lookups;
    if (s.u8() == 0) return nullptr;
    // The block is always PID_MEM_USAGE_SIZE bytes; what it holds is the platform's.
    auto *block = static_cast<uint8_t *>(std::calloc(1, PID_MEM_USAGE_SIZE));
    std::vector<uint8_t> b = s.bytes(PID_MEM_USAGE_SIZE);
    if (!b.empty()) std::memcpy(block, b.data(), b.size());
    return block;
}

uint32_t get_max_allowed_vdc(void) { return R().script.lookups.u16(); }

// ---- platform manager ----

uint32_t pdb_get_max_slot(void) {
    fz::byte_stream &s = R().script.lookups;
    uint32_t slots = s.u32();
    errno = s.u8();
    return slots;
}

int pfm_get_all_modules_in_chassis(uint32_t, void *entries, uint32_t count) {
    fz::byte_stream &s = R().script.lookups;
    if (s.u8() == 1) return static_cast<int>(fz::failure_code(s));
    size_t want = static_cast<size_t>(count) * MODULE_ENTRY_SIZE;
    std::vector<uint8_t> b = s.bytes(want);
    if (want != 0) std::memset(entries, 0, want);
    if (!b.empty()) std::memcpy(entries, b.data(), b.size());
    return 0;
}

int libutils_vchassis_tor(void) { return R().script.lookups.u8() & 1; }

int pfm_misc_get_cpu_util(int32_t *sec_avg, int32_t *min_avg, int32_t *min_max, int32_t *hour_avg,
                          int32_t *hour_max) {
    fz::byte_stream &s = R().script.lookups;
    if (s.u8() == 1) return static_cast<int>(fz::failure_code(s));
    int32_t *arrays[5] = {sec_avg, min_avg, min_max, hour_avg, hour_max};
    const size_t sizes[5] = {60, 60, 60, 72, 72};
    for (int a = 0; a < 5; ++a) {
        for (size_t i = 0; i < sizes[a]; ++i) arrays[a][i] = static_cast<int32_t>(s.u32());
    }
    return 0;
}

// ---- the C library's sleep: a repeating command runs its passes without waiting ----

unsigned int sleep(unsigned int seconds) {
    if (!fz::stand_in_running()) {
        struct timespec ts{static_cast<time_t>(seconds), 0};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        return 0;
    }
    fz::run_state &r = R();
    ++r.sleeps;
    if (r.script.interrupt_after >= 0 && r.sleeps > static_cast<unsigned>(r.script.interrupt_after))
        _exit(0); // ctrl-c: the command's child process ends without finishing
    if (r.sleeps > fz::MAX_PASSES) fz::fail("a repeating command goes on once its answers ran out");
    return 0;
}

} // extern "C"
