// Texts of the platform's failure codes, and the errno each stands for.
#include "transport/transport.h"

#include <runview/platform.h>
#include <runview/rv_errors.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

struct code_text {
    int code;
    const char *text;
    int errnum; // what an operator reading errno recognises
};

constexpr code_text TEXTS[] = {
    {RVE_NO_AGENT, "no agent answers at the local socket", ECONNREFUSED},
    {RVE_TIMEOUT, "the exchange timed out", ETIMEDOUT},
    {RVE_BAD_QUEUE, "invalid message queue handle", EBADF},
    {RVE_BAD_MESSAGE, "malformed message", EBADMSG},
    {RVE_NOT_PERMITTED, "request not permitted for this user", EPERM},
    {RVE_UNKNOWN_OPCODE, "no service for this opcode", EOPNOTSUPP},
    {RVE_BAD_REQUEST, "invalid request", EINVAL},
    {RVE_NO_SUCH_NODE, "no such node in the chassis", ENXIO},
    {RVE_SLOT_EMPTY, "no module in that slot", ENODEV},
    {RVE_MODULE_TIMEOUT, "the module did not answer in time", ETIMEDOUT},
    {RVE_MODULE_REFUSED, "the module's key was refused", EACCES},
    {RVE_NO_MEMORY, "out of memory", ENOMEM},
    {RVE_TOO_LARGE, "message too large", EMSGSIZE},
    {RVE_IO, "transport read or write failed", EIO},
    {RVE_NOT_FOUND, "no such process, service or entry", ENOENT},
    {RVE_UNAVAILABLE, "service not available now", EAGAIN},
    {RVE_PEER_CLOSED, "the agent closed the connection", ECONNRESET},
    {RVE_UNTRUSTED, "the agent's socket is not trusted", EACCES},
    {RVE_BUSY, "the agent has too many connections", EBUSY},
    {RVE_EXPIRED, "the agent dropped the listing before its end", ESTALE},
    {RVE_LISTING_BOUND, "the listing went on past the bound of rows", EOVERFLOW},
    {RVE_STORE_FAILED, "the agent could not write its store (its disk full or read-only, or the store in use: its log says which)", EIO},
};

} // namespace

namespace rvp::detail {

int errno_of_failure(int code) {
    for (const code_text &t : TEXTS) {
        if (t.code == code) return t.errnum;
    }
    return code > 0 && code < 4096 ? code : EIO;
}

} // namespace rvp::detail

extern "C" {

const char *syserr2str(int code) {
    if (code == 0) return "Success";
    for (const code_text &t : TEXTS) {
        if (t.code == code) return t.text;
    }
    // Small positive codes are taken as errno values. strerrordesc_np returns null for a number it
    // does not know, which then falls through to the hex form.
    if (code > 0 && code < 4096) {
        const char *text = strerrordesc_np(code);
        if (text != nullptr) return text;
    }
    // One buffer per thread: the text holds until the same thread asks for another unknown code,
    // so copy it to keep it. The longest result, 16 characters and 8 hex digits, fits; 4096
    // without a row gives "Unknown error 0x1000".
    thread_local char unknown[40];
    std::snprintf(unknown, sizeof unknown, "Unknown error 0x%x", static_cast<unsigned>(code));
    return unknown;
}

void tosk_print_mts_error_message(int, int err) { std::printf("%% Error: %s\n", syserr2str(err)); }

} // extern "C"
