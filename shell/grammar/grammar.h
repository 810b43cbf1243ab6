// The command table as a tree of words, and the walk of a command line through it: the parser,
// '?' help and tab completion all go by the same walk.
#pragma once

#include "grammar/command_table.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rvsh {

// One word of the tree: a keyword, or a value placeholder (keyword empty).
struct gnode {
    std::string keyword;
    const value_kind *value = nullptr;
    const char *help = "";
    const command_entry *command = nullptr; // the words up to here form this command
    std::vector<int> children;
};

// The tree built once from the table; node 0 is the root.
const std::vector<gnode> &grammar();

// A command line's command part, resolved.
struct parsed_command {
    const command_entry *command = nullptr;
    std::string words;       // the words as resolved: "show processes cpu module 3"
    uint32_t cmd_id = 0;
    std::vector<std::pair<uint32_t, uint32_t>> params; // (id, value) in the order stored
    std::string text; // the text value (a service's name), when the command takes one
};

// Something that may come next, for help and completion.
struct candidate {
    std::string word; // a keyword, a placeholder ("<vdc>"), "<cr>" or "|"
    std::string help;
    bool keyword;     // completable
};

// Where a walk over some words stopped.
struct walk_state {
    int node = 0;
    bool in_options = false;    // past the command's own words
    unsigned given = 0;         // options already given
    const option_entry *pending = nullptr; // an option keyword whose value comes next
    std::string path;           // the words so far, as resolved
    parsed_command cmd;
};

// Consumes one word; false with a message naming the word and what is allowed.
bool walk_word(walk_state &st, const std::string &word, std::string &err);

// The state after the last word: the finished command, or a message for an incomplete one.
bool walk_finish(const walk_state &st, parsed_command &out, std::string &err);

// What may follow in this state.
std::vector<candidate> walk_candidates(const walk_state &st);

} // namespace rvsh
