/* The host side of the output channel: what a program that runs handlers (the shell, the tests)
 * sees of a command's output. Not part of the library's ABI. A C program has the functions of
 * the first part; C++ has the rvp namespace below as well. */
#pragma once

#include <runview/platform.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One tagged field of a send: the row (cmd_prt call) it belongs to, counted from 0 in the send,
 * its tag, its kind (FT_INT, FT_UINT, FT_STRING or FT_DECIMAL) and its value's own text. */
typedef struct rv_output_field {
    uint32_t row;
    uint32_t tag;
    uint32_t kind;
    const char *text; /* valid during the sink's call */
} rv_output_field;

/* Receives every send: the text written since the last send (text_len bytes, not terminated)
 * and its fields; its result is what cmd_prt_send returns. */
typedef int (*rv_output_sink)(rxhandle rx, const char *text, size_t text_len, const rv_output_field *fields,
                              size_t field_count, void *user);

/* Opens an output handle for one command (cmd_req_cmdId_getnext answers cmd_id for it); 0 never. */
RV_PLATFORM_API rxhandle rv_output_open(uint32_t cmd_id);
/* Drops the handle and anything written but not sent. */
RV_PLATFORM_API void rv_output_close(rxhandle rx);
/* Sets where sends go (it replaces a sink set in C++); null: the text goes to standard output. */
RV_PLATFORM_API void rv_output_set_sink(rv_output_sink sink, void *user);

#ifdef __cplusplus
} /* extern "C" */

#include <cstdint>
#include <string>
#include <vector>

namespace rvp {

// One tagged field as the output channel rendered it. `text` is the value's own text, without
// the padding of its conversion ("12", "-3", "12.34", "proc").
struct out_field {
    uint32_t tag;
    uint32_t kind; // FT_INT, FT_UINT, FT_STRING or FT_DECIMAL (tag 0 fields get one from their size)
    std::string text;
};

// The fields of one cmd_prt call; a call without fields makes no row.
struct out_row {
    std::vector<out_field> fields;
};

// What a command wrote between two sends.
struct out_batch {
    std::string text;
    std::vector<out_row> rows;
};

// Receives every send; its result is what cmd_prt_send returns.
using out_sink = int (*)(rxhandle rx, const out_batch &batch, void *user);

// Opens an output handle for one command; cmd_req_cmdId_getnext answers cmd_id for it.
RV_PLATFORM_API rxhandle output_open(uint32_t cmd_id);
// Drops the handle and anything written but not sent.
RV_PLATFORM_API void output_close(rxhandle rx);
// Sets where sends go; without a sink the text goes to standard output.
RV_PLATFORM_API void output_set_sink(out_sink sink, void *user);

// Called at the start of every cmd_prt on an open handle, before it renders: a host that
// captures the handler's console learns there where console text stands among the channel's.
using out_write_hook = void (*)(rxhandle rx, void *user);
RV_PLATFORM_API void output_set_write_hook(out_write_hook hook, void *user);

// The length of the text written on rx since its last send (0 for a handle that is not open).
RV_PLATFORM_API size_t output_pending_text(rxhandle rx);

} // namespace rvp

#endif /* __cplusplus */
