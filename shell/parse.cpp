// Tokens, the command part of a line and its filters.
#include "parse.h"

#include <regex.h>

#include <cctype>

namespace rvsh {
namespace {

struct filter_word {
    const char *word;
    filter::kind what;
    bool pattern;
    const char *help;
};

const filter_word kFilters[] = {
    {"count", filter::count, false, "Count the lines"},
    {"exclude", filter::exclude, true, "Leave out the lines that match <regex>"},
    {"include", filter::include, true, "Keep only the lines that match <regex>"},
    {"json", filter::json, false, "The output's fields as JSON"},
};

std::string filter_list() {
    std::string out;
    for (const filter_word &f : kFilters) out += (out.empty() ? "" : ", ") + std::string(f.word);
    return out;
}

// The filter a word names, by unique prefix; null with a message otherwise.
const filter_word *find_filter(const std::string &word, std::string &err) {
    const filter_word *found = nullptr;
    int matches = 0;
    for (const filter_word &f : kFilters) {
        // An exact name wins at once; otherwise the word must begin exactly one name, so "inc"
        // finds include. An empty quoted word begins every name and is reported as ambiguous.
        if (word == f.word) return &f;
        if (std::string(f.word).compare(0, word.size(), word) == 0) found = &f, ++matches;
    }
    if (matches == 1) return found;
    err = (matches == 0 ? "unknown filter \"" : "ambiguous filter \"") + word + "\" (allowed: " + filter_list() + ")";
    return nullptr;
}

bool check_pattern(const filter &f, std::string &err) {
    regex_t re;
    int rc = regcomp(&re, f.pattern.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        char msg[256];
        regerror(rc, &re, msg, sizeof msg);
        err = "bad regular expression \"" + f.pattern + "\" for \"" + (f.what == filter::include ? "include" : "exclude") +
              "\": " + msg;
        return false;
    }
    regfree(&re);
    return true;
}

// The filters from tokens[i] on; tokens[i] is a pipe.
bool parse_filters(const std::vector<token> &tokens, size_t i, std::vector<filter> &out, std::string &err) {
    while (i < tokens.size()) {
        ++i; // the pipe
        if (i >= tokens.size() || tokens[i].pipe) {
            err = "\"|\" needs a filter (allowed: " + filter_list() + ")";
            return false;
        }
        const filter_word *known = find_filter(tokens[i].text, err);
        if (known == nullptr) return false;
        filter f{known->what, {}};
        ++i;
        for (; i < tokens.size() && !tokens[i].pipe; ++i) {
            if (!known->pattern) {
                err = "unexpected \"" + tokens[i].text + "\" after \"| " + known->word + "\"";
                return false;
            }
            f.pattern += (f.pattern.empty() ? "" : " ") + tokens[i].text;
        }
        if (known->pattern && f.pattern.empty()) {
            err = "\"" + std::string(known->word) + "\" needs a regular expression";
            return false;
        }
        if (known->pattern && !check_pattern(f, err)) return false;
        out.push_back(f);
    }
    for (size_t k = 0; k < out.size(); ++k) {
        if (out[k].what == filter::json && out.size() > 1) {
            err = "\"json\" cannot be combined with other filters";
            return false;
        }
        if (out[k].what == filter::count && k + 1 < out.size()) {
            err = "\"count\" must be the last filter";
            return false;
        }
    }
    return true;
}

} // namespace

// Splits at white space, with quotes and pipes as the special cases. in_word tells an empty quoted
// word, which is a token, from no word at all.
bool tokenize(const std::string &line, std::vector<token> &out, std::string &err) {
    out.clear();
    token cur;
    bool in_word = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"' || c == '\'') {
            size_t end = line.find(c, i + 1);
            if (end == std::string::npos) {
                err = std::string("unterminated quote ") + c;
                return false;
            }
            // Quoted text joins the word around it, so a"b c"d is the one token "ab cd". A pipe
            // inside quotes is plain text, and there is no escape character.
            cur.text += line.substr(i + 1, end - i - 1);
            in_word = true;
            i = end;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            if (in_word) out.push_back(cur);
            cur = token{};
            in_word = false;
        } else if (c == '|' && (!in_word || i + 1 == line.size() || std::isspace(static_cast<unsigned char>(line[i + 1])))) {
            if (in_word) out.push_back(cur);
            out.push_back(token{"|", true});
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

bool parse_pipeline(const std::vector<token> &tokens, pipeline &out, std::string &err) {
    walk_state st;
    size_t i = 0;
    for (; i < tokens.size() && !tokens[i].pipe; ++i) {
        if (!walk_word(st, tokens[i].text, err)) return false;
    }
    if (!walk_finish(st, out.cmd, err)) return false;
    out.filters.clear();
    return parse_filters(tokens, i, out.filters, err);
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
            for (const filter_word &f : kFilters) all.push_back({f.word, f.help, true});
        } else if (known != nullptr && known->pattern && words == 1) {
            all.push_back({"<regex>", "A POSIX extended regular expression", false});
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
        if (partial.empty() || (c.keyword && c.word.compare(0, partial.size(), partial) == 0) ||
            (placeholder && (digits || c.word == "<regex>")))
            out.push_back(c);
    }
    return true;
}

} // namespace rvsh
