// The regular expressions of the line filters: compiled once, when the line is parsed, by a
// matcher whose cost is linear in the length of the line (no back-tracking), with bounded
// repetition and a bounded memory budget. A pattern that needs more is refused with a message.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace rvsh {

// A compiled pattern, shared by copies of the parsed line (the command's process inherits it).
using pattern_ptr = std::shared_ptr<const re2::RE2>;

// Compiles text (POSIX extended syntax, plus \d \s \w \b); null with the reason in err.
pattern_ptr compile_pattern(const std::string &text, std::string &err);

// Whether the pattern matches anywhere in line.
bool pattern_matches(const pattern_ptr &p, std::string_view line);

// The most a counted repetition ({n,m}) may ask for, nested counts multiplied.
constexpr int MAX_REPEAT = 1000;
// The longest pattern accepted, in bytes.
constexpr size_t MAX_PATTERN_BYTES = 4096;

} // namespace rvsh
