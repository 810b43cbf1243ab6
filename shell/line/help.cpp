// '?' help and tab completion over the command table.
#include "line/help.h"

#include "grammar/parse.h"
#include "own/service_names.h"

#include <algorithm>
#include <cctype>

namespace rvsh {
namespace {

// The finished tokens before the cursor, and the word under it (empty after a blank).
bool split_at_cursor(const std::string &before, std::vector<token> &done, std::string &partial, std::string &err) {
    if (!tokenize(before, done, err)) return false;
    partial.clear();
    bool open_word = !before.empty() && !std::isspace(static_cast<unsigned char>(before.back())) && !done.empty() &&
                     !done.back().pipe;
    if (open_word) {
        partial = done.back().text;
        done.pop_back();
    }
    return true;
}

std::string list(const std::vector<candidate> &items) {
    size_t width = 10;
    for (const candidate &c : items) width = std::max(width, c.word.size() + 2);
    std::string out;
    for (const candidate &c : items) {
        out += "  " + c.word + std::string(width - c.word.size(), ' ') + c.help + "\n";
    }
    return out;
}

// Where a service's name may come next, the names the agent has (those that begin with partial)
// as words to complete, after the placeholder.
void add_service_names(std::vector<candidate> &items, const std::string &partial) {
    bool wanted = false;
    for (const candidate &c : items) {
        const value_kind *v = c.keyword ? nullptr : value_named(c.word.data(), c.word.size());
        wanted = wanted || (v != nullptr && v->param_id == SHELL_PARAM_NAME);
    }
    if (!wanted) return;
    for (const std::string &name : service_names()) {
        if (name.compare(0, partial.size(), partial) == 0) items.push_back({name, "A managed service of the agent", true});
    }
}

// The words that may come next, service names included.
bool next_items(const std::string &before_cursor, std::string &partial, std::vector<candidate> &items, std::string &err) {
    std::vector<token> done;
    if (!split_at_cursor(before_cursor, done, partial, err) || !next_words(done, partial, items, err)) return false;
    add_service_names(items, partial);
    return true;
}

} // namespace

// At a line's first word, the words that leave the shell too.
void add_leaving_words(const std::string &before_cursor, const std::string &partial, std::vector<candidate> &items) {
    std::vector<token> done;
    std::string err, ignored;
    if (!split_at_cursor(before_cursor, done, ignored, err) || !done.empty()) return;
    for (const char *w : {"exit", "quit"}) {
        if (std::string(w).compare(0, partial.size(), partial) == 0) items.push_back({w, "Leave the shell", true});
    }
}

std::string help_text(const std::string &before_cursor) {
    std::string partial, err;
    std::vector<candidate> items;
    if (!next_items(before_cursor, partial, items, err)) return "% " + err + "\n";
    add_leaving_words(before_cursor, partial, items);
    if (items.empty()) return "% no word begins with \"" + partial + "\" here\n";
    return list(items);
}

completion complete_word(const std::string &before_cursor) {
    completion out;
    std::string partial, err;
    std::vector<candidate> items;
    if (!next_items(before_cursor, partial, items, err)) return out;
    std::vector<candidate> words;
    for (const candidate &c : items) {
        if (c.keyword) words.push_back(c);
    }
    if (words.empty()) return out;
    if (words.size() == 1) {
        out.insert = words[0].word.substr(partial.size()) + " ";
        return out;
    }
    // Several choices: as far as they agree, then the list.
    std::string common = words[0].word;
    for (const candidate &c : words) {
        size_t n = 0;
        while (n < common.size() && n < c.word.size() && common[n] == c.word[n]) ++n;
        common.resize(n);
    }
    if (common.size() > partial.size()) {
        out.insert = common.substr(partial.size());
        return out;
    }
    // Nothing more to add (a whole word may also begin a longer one: "vdc", "vdc-all"): a blank
    // typed by the operator takes the shorter one.
    out.choices = list(words);
    return out;
}

std::vector<std::string> completion_words(const std::string &before_cursor) {
    std::string partial, err;
    std::vector<candidate> items;
    std::vector<std::string> out;
    if (!next_items(before_cursor, partial, items, err)) return out;
    for (const candidate &c : items) {
        if (c.keyword) out.push_back(c.word);
    }
    return out;
}

} // namespace rvsh
