// The fields of every command's output as data: for each output, a row per field number its
// handler writes, with the field's JSON key and how JSON reads it. The JSON renderer takes its
// keys from here (json_keys.h); nothing else in the shell writes a field number of the library's.
#pragma once

#include <cstdint>
#include <span>

namespace rvsh {

// How a field becomes a JSON value (the shell's own commands and the module report show numbers
// as text).
enum class json_type {
    by_kind, // by the field's kind: numbers stay numbers (decimals with two places), texts texts
    text,    // a text, or "-" (nothing there): null
    number,  // a text showing an integer, or "-" (nothing there): null
    yes_no,  // "yes" / "no": true / false
    seconds, // a duration "[Nd ]HH:MM:SS": its seconds, "-": null
};

// What a text field's text is besides its value.
enum class field_form {
    trimmed,   // the padding of the columns is dropped
    exact,     // kept as written (a log file's lines)
    error_row, // alone in its row, "<slot>    <error text>" is a module's error
};

struct field_row {
    uint32_t number; // the field number of the tag the handler writes (CMD_FIELD_NUMBER)
    const char *key; // one key a column, whichever tag set of the output writes it
    json_type type = json_type::by_kind;
    field_form form = field_form::trimmed;
};

// One output: its rows' table in the JSON document, and its fields. An output written under
// several tag sets (one per command id) lists each set, the same columns in the same order.
struct output_fields {
    const char *table;
    std::span<const field_row> rows;
};

// The exit log listing's table (the shell joins fields of its own to its rows), and the table of
// the exit log's files (gathered whole and read as files).
constexpr char EXIT_LOG_TABLE[] = "process_log";
constexpr char LOG_CONTENT_TABLE[] = "process_log_content";

// The library's highest field number; the shell's own start above it (own_fields.h).
constexpr uint32_t LAST_FIELD_NUMBER = 110;

// Every output: the library's, then the shell's own commands'.
std::span<const output_fields> outputs();

// The output and row of field number n; both null when no output has it.
struct field_place {
    const output_fields *output = nullptr;
    const field_row *row = nullptr;
};
field_place field_of(uint32_t number);

} // namespace rvsh
