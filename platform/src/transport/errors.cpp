// Texts of the platform's failure codes.
#include <runview/platform.h>
#include <runview/rv_errors.h>

#include <cstdio>
#include <cstring>

namespace {

struct code_text {
    int code;
    const char *text;
};

constexpr code_text TEXTS[] = {
    {RVE_NO_AGENT, "no agent answers at the local socket"},
    {RVE_TIMEOUT, "the exchange timed out"},
    {RVE_BAD_QUEUE, "invalid message queue handle"},
    {RVE_BAD_MESSAGE, "malformed message"},
    {RVE_NOT_PERMITTED, "request not permitted for this user"},
    {RVE_UNKNOWN_OPCODE, "no service for this opcode"},
    {RVE_BAD_REQUEST, "invalid request"},
    {RVE_NO_SUCH_NODE, "no such node in the chassis"},
    {RVE_SLOT_EMPTY, "no module in that slot"},
    {RVE_MODULE_TIMEOUT, "the module did not answer in time"},
    {RVE_MODULE_REFUSED, "the module's key was refused"},
    {RVE_NO_MEMORY, "out of memory"},
    {RVE_TOO_LARGE, "message too large"},
    {RVE_IO, "transport read or write failed"},
    {RVE_NOT_FOUND, "no such process, service or entry"},
    {RVE_UNAVAILABLE, "service not available now"},
    {RVE_PEER_CLOSED, "the agent closed the connection"},
    {RVE_UNTRUSTED, "the agent's socket is not trusted"},
    {RVE_BUSY, "the agent has too many connections"},
    {RVE_EXPIRED, "the agent dropped the listing before its end"},
    {RVE_LISTING_BOUND, "the listing went on past the bound of rows"},
    {RVE_STORE_FAILED, "the agent could not write its store (its disk full or read-only, or the store in use: its log says which)"},
};

} // namespace

extern "C" {

const char *syserr2str(int code) {
    if (code == 0) return "Success";
    for (const code_text &t : TEXTS) {
        if (t.code == code) return t.text;
    }
    if (code > 0 && code < 4096) {
        const char *text = strerrordesc_np(code);
        if (text != nullptr) return text;
    }
    thread_local char unknown[40];
    std::snprintf(unknown, sizeof unknown, "Unknown error 0x%x", static_cast<unsigned>(code));
    return unknown;
}

void tosk_print_mts_error_message(int, int err) { std::printf("%% Error: %s\n", syserr2str(err)); }

} // extern "C"
