// The exit log's files (show processes log details, ... pid P) as JSON: one object per file,
// its "Key: value" lines as keys, rather than a list of raw lines.
#pragma once

#include <string>

namespace rvsh {

// The rows of table process_log_content ("    {...}" each, joined by ",\n") from the files'
// text as the handler wrote it: a file begins at a "Service: " line; "Key: value" lines become
// keys (lower case, "_" for blanks; integers are numbers, yes and no are booleans), the line
// "Last output (N bytes):" starts "last_output", the list of the lines after it, and any other
// line goes to "lines". Text before the first "Service: " line is an object of "lines" alone.
std::string log_content_rows(const std::string &text);

} // namespace rvsh
