// A command line: its words, split and resolved against the command table, and the output
// filters after '|'.
#pragma once

#include "grammar/grammar.h"
#include "grammar/pattern.h"

#include <string>
#include <vector>

namespace rvsh {

// One word of a line. A '|' that stands alone, or begins or ends a word, separates filters
// ("a|b" stays one word, so a regular expression may hold alternatives); quotes keep blanks and
// '|' inside a word.
struct token {
    std::string text;
    bool pipe = false;
    size_t at = 0; // where it begins in the line
};

// Splits a line into tokens; false with a message for an unterminated quote.
bool tokenize(const std::string &line, std::vector<token> &out, std::string &err);

// One stage after '|', in the order written. no-more and watch are not stages: they set how the
// output reaches the terminal (pipeline::no_more, pipeline::watch_seconds).
struct filter {
    enum kind { json, include, exclude, count, begin, last, section } what;
    std::string pattern; // include, exclude, begin, section: the expression as typed
    pattern_ptr re;      // ... compiled once, when the line is parsed
    uint32_t number = 0; // last: the number of lines
};

struct pipeline {
    parsed_command cmd;
    std::vector<filter> filters;
    bool no_more = false;       // "| no-more": never stop at --More--
    uint32_t watch_seconds = 0; // "| watch S": run again every S seconds; 0 when not given
    bool json() const { return !filters.empty() && filters.back().what == filter::json; }
    bool shell_own() const { return cmd.command != nullptr && cmd.command->handler == nullptr; }
};

// The default of "| watch" without its seconds.
constexpr uint32_t DEFAULT_WATCH_SECONDS = 2;

// Resolves a whole line; false with the message an operator sees (naming the word and what is
// allowed there).
// bad_at (when given) receives where in the line the fault is: the word that was refused, or the
// line's end for an incomplete command.
bool parse_pipeline(const std::vector<token> &tokens, pipeline &out, std::string &err, size_t *bad_at = nullptr);

// What may follow the tokens: the words that begin with partial, or a message when the tokens
// before it are already wrong.
bool next_words(const std::vector<token> &before, const std::string &partial, std::vector<candidate> &out,
                std::string &err);

} // namespace rvsh
