// Line-filter patterns on RE2: an automaton without back-tracking, so a match costs time in
// proportion to the line, whatever the pattern; RE2 refuses what would not fit that promise.
#include "grammar/pattern.h"

#include <re2/re2.h>

namespace rvsh {
namespace {

// The compiled program's budget: far above any pattern an operator types ("x{1,1000}" takes
// about 0.1 MiB), low enough that compiling stays in milliseconds.
constexpr int64_t MAX_PROGRAM_BYTES = 8 << 20;

std::string reason(const re2::RE2 &re) {
    switch (re.error_code()) {
    case re2::RE2::ErrorBadEscape:
        if (re.error_arg().size() == 2 && re.error_arg()[1] >= '1' && re.error_arg()[1] <= '9')
            return "back-references (" + re.error_arg() + ") are not supported";
        return "invalid escape " + re.error_arg();
    case re2::RE2::ErrorRepeatSize:
        return "repetition " + re.error_arg() + " is too large (at most " + std::to_string(MAX_REPEAT) +
               ", nested counts multiplied)";
    case re2::RE2::ErrorPatternTooLarge: return "the expression is too large";
    default: return re.error();
    }
}

} // namespace

pattern_ptr compile_pattern(const std::string &text, std::string &err) {
    if (text.size() > MAX_PATTERN_BYTES) {
        err = "the expression is longer than " + std::to_string(MAX_PATTERN_BYTES) + " bytes";
        return nullptr;
    }
    re2::RE2::Options opt;
    opt.set_posix_syntax(true);
    opt.set_perl_classes(true);
    opt.set_word_boundary(true);
    opt.set_log_errors(false);
    opt.set_max_mem(MAX_PROGRAM_BYTES);
    auto re = std::make_shared<const re2::RE2>(text, opt);
    if (!re->ok()) {
        err = reason(*re);
        return nullptr;
    }
    return re;
}

bool pattern_matches(const pattern_ptr &p, std::string_view line) {
    return re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *p);
}

} // namespace rvsh
