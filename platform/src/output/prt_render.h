// Rendering of cmd_prt formats and arguments into text and fields; shared by the platform's
// output channel and the test double so both render alike.
#pragma once

#include <runview/host_output.h>

#include <cstdarg>
#include <string>

namespace rvp {

// Number of %s conversions of a format, or -1 when it has a conversion other than %s, %%,
// or %s with '-' and a width.
int count_conversions(const char *format);

// The kind a field renders as: its tag's kind, or for tag 0 (untagged) FT_INT at size 4 and
// FT_STRING otherwise. 0 when the kind and size do not agree.
uint32_t effective_kind(const cmd_prt_arg &arg);

// Renders format with its arguments, appending to text and to row. Returns 0, or -1 (and appends
// nothing) when the format is refused, an argument is null or its kind and size do not agree.
int render_format(const char *format, const cmd_prt_arg *const *args, int nargs, std::string &text,
                  out_row &row);

// Fills arg like cmd_prt_arg_make; returns 0, or -1 for a null arg.
int make_arg(cmd_prt_arg *arg, uint32_t tag, const void *value, uint32_t size);

// The argument cmd_tuple makes: size from the kind (texts: length + 1; numbers 4; decimals 20).
cmd_prt_arg make_tuple(uint32_t tag, const void *value);

// Collects the arguments of a cmd_prt call and renders it. Returns as render_format.
int render_va(const char *format, va_list ap, std::string &text, out_row &row);

// What one cmd_prt call rendered: rc as render_format's, with its text and fields.
struct rendered {
    int rc = -1;
    std::string text;
    out_row row;
};
rendered render_list(const char *format, va_list ap);

} // namespace rvp
