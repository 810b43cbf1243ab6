// The text of '?' help: what may follow the part of a line before the cursor.
#pragma once

#include <string>
#include <vector>

namespace rvsh {

// The words that may come next, one per line with their help ("  cpu   CPU use ..."), or the
// message of what is wrong before them.
std::string help_text(const std::string &before_cursor);

// Tab completion: the text to insert at the cursor ("" when there is none) and, when the word is
// still open between several choices, the list to show.
struct completion {
    std::string insert;
    std::string choices;
};
completion complete_word(const std::string &before_cursor);

// Every keyword that may stand where the line's last word is (all that may come next after a
// blank), in the table's order; none when the words before it are wrong.
std::vector<std::string> completion_words(const std::string &before_cursor);

} // namespace rvsh
