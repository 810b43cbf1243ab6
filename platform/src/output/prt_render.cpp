// Rendering of cmd_prt formats: every %s takes one tagged argument and shows its value as text
// with the conversion's width and alignment.
#include "prt_render.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace rvp {
namespace {

// Turns a format and its tagged arguments into display text plus a row of fields. render_va counts
// the conversions to learn how many argument pointers to take from the va_list, then render_format
// checks that count and every argument before it builds anything. For each conversion,
// effective_kind picks the kind, value_text makes the text and append_padded lays it out, while
// the uncut value goes into the row. Counting and rendering share parse_conversion, so both passes
// agree on where a conversion ends.
constexpr int MAX_CONVERSIONS = 64;
constexpr int MAX_WIDTH = 4096;

struct conversion {
    bool left = false;
    int width = 0;
};

// Parses the conversion that starts after a '%' at p; returns the position after it, or null.
const char *parse_conversion(const char *p, conversion &conv) {
    if (*p == '-') {
        conv.left = true;
        ++p;
    }
    int width = 0;
    while (*p >= '0' && *p <= '9') {
        width = width * 10 + (*p - '0');
        if (width > MAX_WIDTH) return nullptr;
        ++p;
    }
    if (*p != 's') return nullptr;
    conv.width = width;
    return p + 1;
}

// The value's own text; the argument has passed effective_kind.
std::string value_text(const cmd_prt_arg &arg, uint32_t kind) {
    char buf[48];
    switch (kind) {
    case FT_INT: {
        int32_t v;
        // Copied with memcpy because the untyped value pointer need not be aligned for the number.
        std::memcpy(&v, arg.value, sizeof v);
        std::snprintf(buf, sizeof buf, "%" PRId32, v);
        return buf;
    }
    case FT_UINT: {
        if (arg.size == 8) {
            uint64_t v;
            std::memcpy(&v, arg.value, sizeof v);
            std::snprintf(buf, sizeof buf, "%" PRIu64, v);
        } else {
            uint32_t v;
            std::memcpy(&v, arg.value, sizeof v);
            std::snprintf(buf, sizeof buf, "%" PRIu32, v);
        }
        return buf;
    }
    case FT_DECIMAL: {
        cmd_decimal d;
        std::memcpy(&d, arg.value, sizeof d);
        // The second part is padded to two digits: int_part 3 with hundredths 5 gives "3.05".
        std::snprintf(buf, sizeof buf, "%" PRId32 ".%02" PRId32, d.int_part, d.hundredths);
        return buf;
    }
    default: {
        const char *s = static_cast<const char *>(arg.value);
        // Stops at the first NUL or after size bytes, so the text need not be terminated within
        // its size.
        return std::string(s, strnlen(s, arg.size));
    }
    }
}

void append_padded(std::string &out, const std::string &value, const conversion &conv) {
    size_t pad = value.size() < static_cast<size_t>(conv.width) ? conv.width - value.size() : 0;
    if (!conv.left) out.append(pad, ' ');
    out += value;
    if (conv.left) out.append(pad, ' ');
}

} // namespace

int count_conversions(const char *format) {
    if (format == nullptr) return -1;
    int count = 0;
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') continue;
        if (p[1] == '%') {
            ++p;
            continue;
        }
        conversion conv;
        const char *next = parse_conversion(p + 1, conv);
        // A 65th conversion is refused, which keeps render_va within its fixed array of argument
        // pointers.
        if (next == nullptr || ++count > MAX_CONVERSIONS) return -1;
        // Steps back one because the loop's own increment moves on to the character after the
        // conversion.
        p = next - 1;
    }
    return count;
}

uint32_t effective_kind(const cmd_prt_arg &arg) {
    if (arg.value == nullptr) return 0;
    uint32_t kind = arg.tag == 0 ? (arg.size == 4 ? FT_INT : FT_STRING) : CMD_FIELD_KIND(arg.tag);
    // A nonzero tag must have all of bits 16 to 23 set, otherwise the argument is refused.
    if (arg.tag != 0 && ((arg.tag >> 16) & 0xFFu) != 0xFFu) return 0;
    // These size checks are what value_text relies on when it copies a fixed number of bytes from
    // the value.
    switch (kind) {
    case FT_INT: return arg.size == 4 ? kind : 0;
    case FT_UINT: return arg.size == 4 || arg.size == 8 ? kind : 0;
    case FT_DECIMAL: return arg.size == sizeof(cmd_decimal) ? kind : 0;
    case FT_STRING: return arg.size > 0 ? kind : 0;
    default: return 0;
    }
}

int render_format(const char *format, const cmd_prt_arg *const *args, int nargs, std::string &text,
                  out_row &row) {
    if (count_conversions(format) != nargs) return -1;
    // All arguments are checked before any rendering, so a bad last one still leaves the caller's
    // text and row untouched.
    for (int i = 0; i < nargs; ++i) {
        if (args[i] == nullptr || effective_kind(*args[i]) == 0) return -1;
    }
    std::string out;
    out_row fields;
    int next_arg = 0;
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            ++p;
            continue;
        }
        conversion conv;
        // Not null here, since count_conversions has already parsed the same format without a
        // refusal.
        const char *next = parse_conversion(p + 1, conv);
        const cmd_prt_arg &arg = *args[next_arg++];
        uint32_t kind = effective_kind(arg);
        std::string value = value_text(arg, kind);
        append_padded(out, value, conv);
        // The value is moved only after append_padded has read it, and the field keeps characters
        // that the precision hid.
        fields.fields.push_back(out_field{arg.tag, kind, std::move(value)});
        p = next - 1;
    }
    text += out;
    // The caller's row is replaced rather than extended, and stays as it was when the format has
    // no conversions.
    if (!fields.fields.empty()) row = std::move(fields);
    return 0;
}

int make_arg(cmd_prt_arg *arg, uint32_t tag, const void *value, uint32_t size) {
    if (arg == nullptr) return -1;
    arg->tag = tag;
    arg->size = size;
    arg->value = value;
    return 0;
}

cmd_prt_arg make_tuple(uint32_t tag, const void *value) {
    cmd_prt_arg arg{tag, 4, value};
    switch (CMD_FIELD_KIND(tag)) {
    case FT_STRING:
        // Counting the terminator gives an empty string size 1, which passes effective_kind; a
        // null pointer gets size 0 and is refused when rendered.
        arg.size = value != nullptr ? static_cast<uint32_t>(std::strlen(static_cast<const char *>(value)) + 1) : 0;
        break;
    case FT_DECIMAL: arg.size = sizeof(cmd_decimal); break;
    default: break;
    }
    return arg;
}

int render_va(const char *format, va_list ap, std::string &text, out_row &row) {
    int n = count_conversions(format);
    if (n < 0) return -1;
    const cmd_prt_arg *args[MAX_CONVERSIONS];
    // The format alone decides how many pointers are read, so the caller must pass at least that
    // many, each pointing to a cmd_prt_arg.
    for (int i = 0; i < n; ++i) args[i] = va_arg(ap, const cmd_prt_arg *);
    return render_format(format, args, n, text, row);
}

rendered render_list(const char *format, va_list ap) {
    rendered r;
    r.rc = render_va(format, ap, r.text, r.row);
    return r;
}

} // namespace rvp
