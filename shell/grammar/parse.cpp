// Tokens, the command part of a line and its filters.
#include "grammar/parse.h"

#include <runview/platform.h>

#include <cctype>
#include <string>

namespace rvsh {
namespace {

enum class arg_kind { none, pattern, count, seconds };

// A stage of the filters, or one of the words that set how the output reaches the terminal.
enum class filter_role { stage, no_more, watch };

struct filter_word {
    const char *word;
    filter_role role;
    filter::kind what; // for a stage
    arg_kind arg;
    const char *help;
};

const filter_word FILTERS[] = {
    {"begin", filter_role::stage, filter::begin, arg_kind::pattern, "Show from the first line that matches <regex> on"},
    {"count", filter_role::stage, filter::count, arg_kind::none, "Count the lines"},
    {"exclude", filter_role::stage, filter::exclude, arg_kind::pattern, "Leave out the lines that match <regex>"},
    {"include", filter_role::stage, filter::include, arg_kind::pattern, "Keep only the lines that match <regex>"},
    {"json", filter_role::stage, filter::json, arg_kind::none, "The output's fields as JSON"},
    {"last", filter_role::stage, filter::last, arg_kind::count, "Only the last <lines> lines"},
    {"no-more", filter_role::no_more, filter::json, arg_kind::none, "Do not stop at --More-- on the terminal"},
    {"section", filter_role::stage, filter::section, arg_kind::pattern, "Only the sections with a line that matches <regex>"},
    {"watch", filter_role::watch, filter::json, arg_kind::seconds,
     "Run again every <seconds> (default 2), redrawing the screen, until q or ctrl-c"},
};

constexpr uint32_t MAX_LAST = 1000000;
constexpr uint32_t MAX_WATCH = 86400;

std::string filter_list() {
    std::string out;
    for (const filter_word &f : FILTERS) out += (out.empty() ? "" : ", ") + std::string(f.word);
    return out;
}

// The filter a word names, by unique prefix; null with a message otherwise.
const filter_word *find_filter(const std::string &word, std::string &err) {
    const filter_word *found = nullptr;
    int matches = 0;
    for (const filter_word &f : FILTERS) {
        if (word == f.word) return &f;
        if (std::string(f.word).compare(0, word.size(), word) == 0) found = &f, ++matches;
    }
    if (matches == 1) return found;
    err = (matches == 0 ? "unknown filter \"" : "ambiguous filter \"") + word + "\" (allowed: " + filter_list() + ")";
    return nullptr;
}

// A decimal number from 1 to max; false with a message naming the filter.
bool take_number(const std::string &text, const filter_word &f, uint32_t max, uint32_t &out, std::string &err) {
    bool digits = !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
    unsigned long long n = digits ? std::stoull(text) : 0;
    if (!digits || n < 1 || n > max) {
        err = "\"" + text + "\" is not " + (f.arg == arg_kind::count ? "a number of lines" : "an interval in seconds") +
              " for \"| " + f.word + "\" (allowed: 1 to " + std::to_string(max) + ")";
        return false;
    }
    out = static_cast<uint32_t>(n);
    return true;
}

// The argument of one filter (its tokens joined by blanks); false with a message.
bool take_argument(const filter_word &known, const std::string &arg, bool given, filter &f, pipeline &line,
                   std::string &err) {
    switch (known.arg) {
    case arg_kind::none:
        if (given) {
            err = "unexpected \"" + arg + "\" after \"| " + known.word + "\"";
            return false;
        }
        return true;
    case arg_kind::pattern:
        if (!given) {
            err = "\"" + std::string(known.word) + "\" needs a regular expression";
            return false;
        }
        f.pattern = arg;
        f.re = compile_pattern(arg, err);
        if (f.re == nullptr) {
            err = "bad regular expression \"" + arg + "\" for \"" + known.word + "\": " + err;
            return false;
        }
        return true;
    case arg_kind::count:
        if (!given) {
            err = "\"last\" needs a number of lines (allowed: 1 to " + std::to_string(MAX_LAST) + ")";
            return false;
        }
        return take_number(arg, known, MAX_LAST, f.number, err);
    case arg_kind::seconds:
        line.watch_seconds = DEFAULT_WATCH_SECONDS;
        return !given || take_number(arg, known, MAX_WATCH, line.watch_seconds, err);
    }
    return true;
}

// What the filters may be combined with; false with a message.
bool check_combination(const pipeline &line, std::string &err) {
    const std::vector<filter> &out = line.filters;
    for (size_t k = 0; k < out.size(); ++k) {
        if (out[k].what == filter::json && out.size() > 1) {
            err = "\"json\" cannot be combined with line filters (only with no-more and watch)";
            return false;
        }
        if (out[k].what == filter::count && k + 1 < out.size()) {
            err = "\"count\" must be the last line filter";
            return false;
        }
        if (out[k].what == filter::section && line.cmd.command->sections == section_kind::none) {
            err = "\"" + line.cmd.words + "\" has no sections for \"| section\" (use include or begin)";
            return false;
        }
    }
    if (line.watch_seconds != 0) {
        if (std::string(line.cmd.command->words).rfind("show ", 0) != 0) {
            err = "\"| watch\" repeats show commands only";
            return false;
        }
        for (const auto &[id, value] : line.cmd.params) {
            if (id == PARAM_INTERVAL) {
                err = "\"| watch\" cannot be combined with \"interval\": the report repeats itself";
                return false;
            }
        }
    }
    if (line.shell_own() && (!out.empty() || line.no_more || line.watch_seconds != 0)) {
        err = "\"" + line.cmd.words + "\" takes no filters";
        return false;
    }
    return true;
}

// The filters from tokens[i] on; tokens[i] is a pipe. at: where a refused filter or argument is.
bool parse_filters(const std::vector<token> &tokens, size_t i, pipeline &line, std::string &err, size_t &at) {
    bool watch_given = false;
    while (i < tokens.size()) {
        at = tokens[i].at + 2;
        ++i; // the pipe
        if (i >= tokens.size() || tokens[i].pipe) {
            err = "\"|\" needs a filter (allowed: " + filter_list() + ")";
            return false;
        }
        at = tokens[i].at;
        const filter_word *known = find_filter(tokens[i].text, err);
        if (known == nullptr) return false;
        ++i;
        if (i < tokens.size() && !tokens[i].pipe) at = tokens[i].at; // its argument
        std::string arg;
        bool given = false;
        for (; i < tokens.size() && !tokens[i].pipe; ++i) {
            arg += (given ? " " : "") + tokens[i].text;
            given = true;
        }
        filter_role role = known->role;
        if ((role == filter_role::no_more && line.no_more) || (role == filter_role::watch && watch_given)) {
            err = "\"| " + std::string(known->word) + "\" given twice";
            return false;
        }
        filter f{known->what, {}, nullptr, 0};
        if (!take_argument(*known, arg, given, f, line, err)) return false;
        if (role == filter_role::no_more) line.no_more = true;
        else if (role == filter_role::watch) watch_given = true;
        else line.filters.push_back(std::move(f));
    }
    at = std::string::npos; // a combination is the whole line's fault, not one word's
    return check_combination(line, err);
}

} // namespace

bool tokenize(const std::string &line, std::vector<token> &out, std::string &err) {
    out.clear();
    token cur;
    bool in_word = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (!in_word && !std::isspace(static_cast<unsigned char>(c))) cur.at = i;
        if (c == '"' || c == '\'') {
            size_t end = line.find(c, i + 1);
            if (end == std::string::npos) {
                err = std::string("unterminated quote ") + c;
                return false;
            }
            cur.text += line.substr(i + 1, end - i - 1);
            in_word = true;
            i = end;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            if (in_word) out.push_back(cur);
            cur = token{};
            in_word = false;
        } else if (c == '|' && (!in_word || i + 1 == line.size() || std::isspace(static_cast<unsigned char>(line[i + 1])))) {
            if (in_word) out.push_back(cur);
            out.push_back(token{"|", true, i});
            cur = token{};
            in_word = false;
        } else {
            cur.text += c;
            in_word = true;
        }
    }
    if (in_word) out.push_back(cur);
    return true;
}

bool parse_pipeline(const std::vector<token> &tokens, pipeline &out, std::string &err, size_t *bad_at) {
    walk_state st;
    size_t i = 0;
    size_t ignored = 0;
    size_t &at = bad_at != nullptr ? *bad_at : ignored;
    for (; i < tokens.size() && !tokens[i].pipe; ++i) {
        at = tokens[i].at;
        if (!walk_word(st, tokens[i].text, err)) return false;
    }
    // Incomplete: where the next word would go.
    at = i > 0 ? tokens[i - 1].at + tokens[i - 1].text.size() + 1 : 0;
    if (i < tokens.size()) at = tokens[i].at;
    if (!walk_finish(st, out.cmd, err)) return false;
    out.filters.clear();
    out.no_more = false;
    out.watch_seconds = 0;
    return parse_filters(tokens, i, out, err, at);
}

bool next_words(const std::vector<token> &before, const std::string &partial, std::vector<candidate> &out,
                std::string &err) {
    out.clear();
    walk_state st;
    size_t i = 0;
    for (; i < before.size() && !before[i].pipe; ++i) {
        if (!walk_word(st, before[i].text, err)) return false;
    }
    std::vector<candidate> all;
    if (i == before.size()) {
        all = walk_candidates(st);
    } else {
        parsed_command cmd;
        if (!walk_finish(st, cmd, err)) return false;
        // Inside the filters: after the last pipe, a filter name, then its pattern.
        size_t last = before.size() - 1;
        while (!before[last].pipe) --last;
        size_t words = before.size() - last - 1;
        std::string ignored;
        const filter_word *known = words > 0 ? find_filter(before[last + 1].text, ignored) : nullptr;
        if (words == 0) {
            for (const filter_word &f : FILTERS) all.push_back({f.word, f.help, true});
        } else if (known != nullptr && known->arg == arg_kind::pattern && words == 1) {
            all.push_back({"<regex>", "A POSIX extended regular expression (no back-references)", false});
        } else if (known != nullptr && known->arg == arg_kind::count && words == 1) {
            all.push_back({"<lines>", "A number of lines from 1 to " + std::to_string(MAX_LAST), false});
        } else if (known != nullptr && known->arg == arg_kind::seconds && words == 1) {
            all.push_back({"<seconds>", "An interval in seconds from 1 to " + std::to_string(MAX_WATCH), false});
            all.push_back({"<cr>", "Run the command", false});
            all.push_back({"|", "Filter the output", false});
        } else if (known != nullptr) {
            all.push_back({"<cr>", "Run the command", false});
            all.push_back({"|", "Filter the output", false});
        } else {
            err = "unknown filter \"" + before[last + 1].text + "\" (allowed: " + filter_list() + ")";
            return false;
        }
    }
    bool digits = !partial.empty() && partial.find_first_not_of("0123456789") == std::string::npos;
    for (const candidate &c : all) {
        bool placeholder = !c.keyword && c.word[0] == '<';
        const value_kind *v = placeholder ? value_named(c.word.data(), c.word.size()) : nullptr;
        bool text = v != nullptr && v->text;
        if (partial.empty() || (c.keyword && c.word.compare(0, partial.size(), partial) == 0) ||
            (placeholder && (digits || text || c.word == "<regex>")))
            out.push_back(c);
    }
    return true;
}

} // namespace rvsh
