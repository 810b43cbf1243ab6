// The shell's messages on standard error, made printable.
#include "run/error_text.h"
#include "render/line_filters.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace rvsh {

void print_error(const char *format, ...) {
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        bool newline = end != std::string::npos;
        if (!newline) end = text.size();
        append_printable(std::string_view(text).substr(at, end - at), out);
        if (newline) out += '\n';
        at = end + 1;
    }
    std::fputs(out.c_str(), stderr);
}

} // namespace rvsh
