// The test double's platform functions: scripted answers, recorded calls.
#include "platform_double.h"

#include "prt_checked.h"
#include "prt_render.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace dbl {

// Built on the first call, so the doubles also work when called during static initialisation. The
// scripts and recordings all live in this one object.
state &S() {
    static state s;
    return s;
}

// Assigns over the same object, so a reference from S() stays valid, while references to its
// elements do not. Leftover replies, pending output and the on_sleep hook go too, and bind handles
// start at 0x100 again.
void reset() { S() = state{}; }

// Bytes other than 0, 4 and 5 stay zero: module(3, 1, 2) gives 03 00 00 00 01 02 and ten zero
// bytes.
std::array<uint8_t, 16> module(uint8_t type, uint8_t present, uint8_t status) {
    std::array<uint8_t, 16> e{};
    e[0] = type;
    e[4] = present;
    e[5] = status;
    return e;
}

// Text rendered by cmd_prt but not yet passed to cmd_prt_send is still in pending_text and is
// missing here.
std::string sent_text() {
    std::string all;
    for (const sent &s : S().sends) all += s.text;
    return all;
}

namespace {

// Unlinked at once: the file lives only as long as its descriptor, so a test that dies leaves
// nothing in /tmp. Returns -1 when no file can be made.
int temp_fd() {
    char path[] = "/tmp/rv_capture_XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) unlink(path);
    return fd;
}

// The rewind is needed because a dup2 copy shares its file offset with fd, and the captured writes
// left that offset at the end.
std::string read_all(int fd) {
    std::string out;
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// Shared by the local and the remote call. It records the arguments first, then takes the next
// scripted reply, because *len and *reply_out are both input and output and the answer overwrites
// them.
int exchange_common(bool remote, uint32_t opcode, uint32_t req_kind, const void *req, void **reply_out,
                    uint32_t *len, void *ctx_a, void *ctx_b, uint32_t c91, uint32_t node,
                    uint32_t q_handle, uint32_t caller) {
    state &s = S();
    exchange x;
    x.remote = remote;
    x.opcode = opcode;
    x.req_kind = req_kind;
    x.req_null = req == nullptr;
    x.len_in = len != nullptr ? *len : 0;
    // The request's size is known only through *len, so without len just its presence is recorded.
    // The bytes are copied, as the caller may reuse its buffer.
    if (req != nullptr && len != nullptr) {
        const uint8_t *p = static_cast<const uint8_t *>(req);
        x.req.assign(p, p + *len);
    }
    x.reply_ptr_was_null = reply_out == nullptr || *reply_out == nullptr;
    x.ctx_a = ctx_a;
    x.ctx_b = ctx_b;
    x.c91 = c91;
    x.node = node;
    x.q_handle = q_handle;
    x.caller = caller;
    s.exchanges.push_back(x);

    reply r;
    if (!s.replies.empty()) {
        r = s.replies.front();
        s.replies.pop_front();
    } else {
        r.null_reply = true;
    }
    void *block = nullptr;
    if (!r.null_reply) {
        // At least one byte, since malloc(0) may return null and an empty reply must differ from a
        // null one. The block passes to the caller, who releases it with free.
        block = std::malloc(r.bytes.empty() ? 1 : r.bytes.size());
        if (!r.bytes.empty()) std::memcpy(block, r.bytes.data(), r.bytes.size());
    }
    if (reply_out != nullptr) *reply_out = block;
    else std::free(block);
    // A scripted len wins even when it disagrees with the block: 3 bytes with len 80 report 80,
    // with len -1 they report 3, and a null reply with len -1 reports 0.
    if (len != nullptr) *len = static_cast<uint32_t>(r.len >= 0 ? r.len : (r.null_reply ? 0 : static_cast<int64_t>(r.bytes.size())));
    // Set last, because the allocations above may change errno.
    errno = r.err_no;
    return r.status;
}

// The output channel's rules for a format: every conversion is "%s", with at most a '-' and a
// width (no other flag, no precision, no length), or "%%". Returns why a format breaks them
// ("" when it keeps them) and counts its %s in *count.
std::string format_fault(const char *format, int *count) {
    *count = 0;
    if (format == nullptr) return "a null format";
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') continue;
        const char *start = p++;
        if (*p == '%') continue;
        if (*p == '-') ++p;
        if (*p >= '1' && *p <= '9') {
            while (*p >= '0' && *p <= '9') ++p;
        }
        if (*p != 's') {
            size_t len = 1; // up to its letter, for the message
            while (len < 8 && start[len] != '\0' && std::isalpha(static_cast<unsigned char>(start[len])) == 0) ++len;
            if (len < 8 && start[len] != '\0') ++len;
            return "the conversion \"" + std::string(start, len) + "\" (only %s, %-Ns and %% are kept)";
        }
        ++*count;
    }
    return "";
}

// A call that breaks the rules fails the test that made it, and is refused as a channel that
// keeps only those rules would refuse it.
bool keeps_rules(const char *format, int nargs) {
    int count = 0;
    std::string fault = format_fault(format, &count);
    if (fault.empty() && nargs >= 0 && nargs != count)
        fault = std::to_string(nargs) + " arguments for " + std::to_string(count) + " %s";
    if (fault.empty()) return true;
    std::string where = format != nullptr ? format : "(null)";
    S().prt_faults.push_back(fault + " in \"" + where + "\"");
    ADD_FAILURE() << "cmd_prt: " << S().prt_faults.back();
    ++S().refused_prt;
    return false;
}

void keep_written(std::string &text, rvp::out_row &row) {
    S().pending_text += text;
    if (!row.fields.empty()) S().pending_rows.push_back(std::move(row));
}

} // namespace

int checked_prt(rxhandle rx, const char *format, int nargs, const cmd_prt_arg *const *args) {
    if (rx == 0) return -1;
    if (!keeps_rules(format, nargs)) return -1;
    std::string text;
    rvp::out_row row;
    if (rvp::render_format(format, args, nargs, text, row) != 0) {
        ++S().refused_prt;
        return -1;
    }
    keep_written(text, row);
    return 0;
}

void capture_start(capture &c) {
    // Text buffered before the capture must still reach the real output, so it is flushed before
    // the descriptors are switched.
    std::fflush(stdout);
    std::fflush(stderr);
    c.file_out = temp_fd();
    c.file_err = temp_fd();
    // These copies keep the original outputs open while 1 and 2 point at the files; capture_stop
    // restores from them.
    c.saved_out = dup(1);
    c.saved_err = dup(2);
    dup2(c.file_out, 1);
    dup2(c.file_err, 2);
}

std::pair<std::string, std::string> capture_stop(capture &c) {
    // Flushed while 1 and 2 still point at the files; after the dup2 calls the buffered tail would
    // land in the real output instead.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(c.saved_out, 1);
    dup2(c.saved_err, 2);
    close(c.saved_out);
    close(c.saved_err);
    std::pair<std::string, std::string> out{read_all(c.file_out), read_all(c.file_err)};
    close(c.file_out);
    close(c.file_err);
    c = capture{};
    return out;
}

} // namespace dbl

using dbl::S;

extern "C" {

// ---- output channel ----

rxhandle cmd_paraminfo_to_rxhandle(const cmd_paraminfo *) { return S().rx; }

int cmd_prt_arg_make(cmd_prt_arg *arg, uint32_t tag, const void *value, uint32_t size) {
    return rvp::make_arg(arg, tag, value, size);
}

cmd_prt_arg cmd_tuple(uint32_t tag, const void *value) { return rvp::make_tuple(tag, value); }

// Called so only by tests (the library's calls go through dbl::checked_prt, which also counts
// their arguments): the format is held to the rules.
int(cmd_prt)(rxhandle rx, const char *format, ...) {
    if (rx == 0) return -1;
    if (!dbl::keeps_rules(format, -1)) return -1;
    va_list ap;
    va_start(ap, format);
    rvp::rendered r = rvp::render_list(format, ap);
    va_end(ap);
    if (r.rc != 0) {
        ++S().refused_prt;
        return r.rc;
    }
    dbl::keep_written(r.text, r.row);
    return 0;
}

// Moves the pending text and rows into one recorded send, even when the scripted result then
// reports a failure. With a zero handle nothing is recorded and the pending output is kept.
int cmd_prt_send(rxhandle rx) {
    if (rx == 0) return -1;
    dbl::state &s = S();
    s.sends.push_back(dbl::sent{s.pending_text, s.pending_rows});
    s.pending_text.clear();
    s.pending_rows.clear();
    if (s.send_results.empty()) return 0;
    int rc = s.send_results.front();
    s.send_results.pop_front();
    return rc;
}

uint32_t cmd_req_cmdId_getnext(rxhandle) { return S().cmd_id_getnext; }

// ---- transport ----

uint32_t mts_bind(uint32_t, uint32_t, uint32_t, const char *name) {
    dbl::state &s = S();
    // Recorded before the failure check, so failed attempts show up in binds but not in
    // bound_handles.
    s.binds.push_back(name != nullptr ? name : "");
    if (s.bind_fails) return RV_NO_QUEUE;
    uint32_t h = s.next_queue++;
    s.bound_handles.push_back(h);
    return h;
}

// Accepts whatever handle it is given; a test compares unbinds with bound_handles to find leaks or
// double releases.
int mts_unbind(uint32_t handle, uint32_t) {
    S().unbinds.push_back(handle);
    return 0;
}

int mts_errno_get(int) { return S().mts_errno; }

int cmi_req_resp(uint32_t opcode, uint32_t req_kind, const void *req, void **reply, uint32_t *len,
                 void *ctx_a, void *ctx_b, uint32_t c91, uint32_t q_handle, uint32_t caller) {
    return dbl::exchange_common(false, opcode, req_kind, req, reply, len, ctx_a, ctx_b, c91, 0,
                                q_handle, caller);
}

int cmi_remote_req_resp(uint32_t opcode, uint32_t req_kind, const void *req, void **reply,
                        uint32_t *len, void *ctx_a, void *ctx_b, uint32_t c91, uint32_t node,
                        uint32_t q_handle, uint32_t caller) {
    return dbl::exchange_common(true, opcode, req_kind, req, reply, len, ctx_a, ctx_b, c91, node,
                                q_handle, caller);
}

// The text lasts until the next call on the same thread, so two results used in one printf would
// both show the later code.
const char *syserr2str(int code) {
    static thread_local char text[64];
    std::snprintf(text, sizeof text, "syserr %d", code);
    return text;
}

void tosk_print_mts_error_message(int which, int err) {
    S().mts_error_messages.emplace_back(which, err);
    std::printf("mts error %d: %d\n", which, err);
}

// ---- system manager ----

uint32_t sysmgrcmn_vdc_id_get(void) { return S().current_vdc; }

uint32_t vdc_is_created(uint32_t vdc, uint32_t *word) {
    dbl::state &s = S();
    s.vdc_is_created_calls.push_back(vdc);
    // The answer is the return value alone; the filler makes a caller that relies on *word stand
    // out.
    if (word != nullptr) *word = 0xA5A5A5A5u;
    auto it = s.vdc_created.find(vdc);
    return it != s.vdc_created.end() ? it->second : 0;
}

int32_t sysmgr_cli_srv_uuid_pid_get(uint32_t q_handle, uint32_t uuid) {
    dbl::state &s = S();
    s.uuid_calls.emplace_back(q_handle, uuid);
    auto it = s.uuid_pids.find(uuid);
    return it != s.uuid_pids.end() ? it->second : -1;
}

int32_t get_service_pid(const char *name, uint32_t lookup_arg) {
    dbl::state &s = S();
    s.service_calls.emplace_back(name != nullptr ? name : "", lookup_arg);
    // A null name is looked up as an empty string, because std::string cannot be built from null.
    auto it = s.service_pids.find(name != nullptr ? name : "");
    return it != s.service_pids.end() ? it->second : -1;
}

// The caller owns the returned block. It is as long as the scripted vector, so the script must
// supply as many bytes as the caller reads.
void *get_pid_mem_usage(int32_t pid, int32_t zero) {
    dbl::state &s = S();
    s.mem_usage_calls.emplace_back(pid, zero);
    auto it = s.mem_usage.find(pid);
    if (it == s.mem_usage.end()) return nullptr;
    void *block = std::malloc(it->second.size());
    std::memcpy(block, it->second.data(), it->second.size());
    return block;
}

uint32_t get_max_allowed_vdc(void) { return S().max_vdc; }

// ---- platform manager ----

uint32_t pdb_get_max_slot(void) {
    // Set on each call, also to 0, so an older errno is not taken for this call's result.
    errno = S().max_slot_errno;
    return S().max_slot;
}

int pfm_get_all_modules_in_chassis(uint32_t q_handle, void *entries, uint32_t count) {
    dbl::state &s = S();
    s.modules_calls.emplace_back(q_handle, count);
    // A scripted failure leaves the caller's entries untouched.
    if (s.modules_result != 0) return s.modules_result;
    uint8_t *out = static_cast<uint8_t *>(entries);
    // Slots beyond the script are zeroed: with count 3 and one scripted module, bytes 0-15 come
    // from the script and 16-47 are zero.
    for (uint32_t i = 0; i < count; ++i) {
        std::array<uint8_t, 16> e = i < s.modules.size() ? s.modules[i] : std::array<uint8_t, 16>{};
        std::memcpy(out + 16 * i, e.data(), 16);
    }
    return 0;
}

int libutils_vchassis_tor(void) { return S().vchassis_tor; }

// Copies whole arrays, so the caller needs room for 60 values in each of the first three and 72 in
// each of the last two.
int pfm_misc_get_cpu_util(int32_t *sec_avg, int32_t *min_avg, int32_t *min_max, int32_t *hour_avg,
                          int32_t *hour_max) {
    dbl::state &s = S();
    ++s.cpu_util_calls;
    std::memcpy(sec_avg, s.sec_avg.data(), sizeof s.sec_avg);
    std::memcpy(min_avg, s.min_avg.data(), sizeof s.min_avg);
    std::memcpy(min_max, s.min_max.data(), sizeof s.min_max);
    std::memcpy(hour_avg, s.hour_avg.data(), sizeof s.hour_avg);
    std::memcpy(hour_max, s.hour_max.data(), sizeof s.hour_max);
    return 0;
}

// ---- operating system: sleeping is recorded, not done ----

unsigned int sleep(unsigned int seconds) {
    S().sleeps.push_back(seconds);
    // Runs after the recording, so the hook finds this sleep in sleeps, and before real_sleep is
    // read, so it can still switch that.
    if (S().on_sleep) S().on_sleep(seconds);
    if (S().real_sleep) {
        struct timespec ts{static_cast<time_t>(seconds), 0};
        // nanosleep writes the remaining time back into ts, so a sleep cut short by a signal goes
        // on with the rest.
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    return 0;
}

} // extern "C"
