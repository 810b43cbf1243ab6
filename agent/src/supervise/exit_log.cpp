// Entry texts of the exit log.
#include "exit_log.h"

#include <cstdio>
#include <cstring>

namespace rva {

std::string entry_text(const exit_entry &e) {
    // The id takes at most 16 digits and the underscore one more, so a long name loses its end but
    // the id stays whole.
    char text[64];
    std::snprintf(text, sizeof text, "%llx_%s", static_cast<unsigned long long>(e.id), e.name.c_str());
    return text;
}

bool entry_id_from_text(const char *text, size_t max_len, uint64_t &id) {
    size_t n = strnlen(text, max_len);
    const char *bar = static_cast<const char *>(std::memchr(text, '_', n));
    // Sixteen hexadecimal digits fill 64 bits exactly, so v cannot overflow. "1f_web" gives 1 * 16
    // + 15 = 31.
    if (bar == nullptr || bar == text || bar - text > 16) return false;
    uint64_t v = 0;
    for (const char *p = text; p < bar; ++p) {
        int d;
        if (*p >= '0' && *p <= '9') d = *p - '0';
        else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
        else return false;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    id = v;
    return true;
}

} // namespace rva
