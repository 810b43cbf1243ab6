// The text side of rendering: what a terminal may be shown of a line (control characters as
// '?'), and the line filters of a command line applied in the order written, over one pass of
// the output (the whole command, or one pass of a repeating report).
#pragma once

#include "grammar/parse.h"

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace rvsh {

// Appends line to out with every control character as '?', as ps shows them: C0 and C1
// controls, DEL and bytes that are not UTF-8. Tabs stay (they are layout); a carriage return at
// the end of the line is dropped (a CRLF line end).
void append_printable(std::string_view line, std::string &out);

// The state of one filter stage within a pass.
struct stage_state {
    bool begun = false;                 // begin: the first match was seen
    std::vector<std::string> held;      // section: the section read so far
    bool held_matches = false;          // ... has a matching line
    std::deque<std::string> tail;       // last: the latest lines
    size_t count = 0;                   // count: lines seen
};

struct line_filters {
    std::vector<filter> filters;
    section_kind sections = section_kind::none;
    std::vector<stage_state> state; // one per filter
};

void line_filters_open(line_filters &lf, const std::vector<filter> &filters, section_kind sections);

// One whole line (without its newline) into the stages; what comes out is appended to out,
// each line with its newline.
void line_filters_push(line_filters &lf, const std::string &line, std::string &out);

// The end of a pass: what the stages held (the last lines, the matching section, the count)
// goes out; the stages start the next pass afresh.
void line_filters_end_pass(line_filters &lf, std::string &out);

} // namespace rvsh
