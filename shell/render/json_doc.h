// The JSON document of one pass of a command: its tagged fields as rows grouped by table, the
// console lines it wrote (as a list of lines), and for the CPU history graphs their figures.
#pragma once

#include <runview/host_output.h>

#include <string>
#include <vector>

namespace rvsh {

// The rows are written as JSON text as they come, each table's into its own text, in the order
// the tables first appeared; the document only joins them.
struct json_table {
    std::string name;
    std::string rows; // "    {...}" each, joined by ",\n"
};
struct json_pass {
    std::vector<json_table> tables;
    std::vector<std::string> console; // the console's lines, as written
    std::string log_text; // the exit log's files as written; table process_log_content at the end
};

// Each row becomes an object of the table its first field belongs to.
void json_add_rows(json_pass &doc, const std::vector<rvp::out_row> &rows);

// Totals the library writes as plain text (the memory table's "All processes: MemAlloc = N")
// as a table of their own (processes_memory_total: mem_alloc), from a send's text.
void json_add_text_totals(json_pass &doc, const std::string &text);

// The figures the CPU history graphs were drawn from, as the platform delivered them to this
// process: tables cpu_history_seconds, cpu_history_minutes, cpu_history_hours. false (and
// nothing added) when no history was delivered.
bool json_add_history(json_pass &doc);

// The document: every table, then "console" unless every console line is empty (layout only).
// "{}" when there is nothing at all. One table or list per line group, one row per line.
std::string json_document(const json_pass &doc);

} // namespace rvsh
