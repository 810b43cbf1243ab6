// The JSON key of every field number the library writes, and the table each field belongs to.
#pragma once

#include <cstdint>
#include <string>

namespace rvsh {

// How a text field becomes a JSON value (the shell's own commands show numbers as text).
enum class json_read {
    as_field,       // by its kind: numbers stay numbers, texts stay texts
    text_or_null,   // a text, or "-" (nothing there): null
    number_or_null, // an integer, or "-" (nothing there): null
    yes_no,         // "yes" / "no": true / false
    seconds,        // a duration "[Nd ]HH:MM:SS": its seconds, "-": null
};

struct field_key {
    std::string key;   // shared by the fields that carry the same column in another tag set
    std::string table; // rows are grouped under this name
    bool keep_text;    // text kept exactly (log file lines); other texts lose their padding
    bool error_row;    // a module row whose text may be "<slot>    <error text>"
    json_read read = json_read::as_field;
};

// The key of field number n (1 to 110 are the library's, the shell's own from 0x1001 on
// (own_fields.h); any other number gets "field_<n>").
field_key key_for(uint32_t number);

constexpr uint32_t LAST_FIELD_NUMBER = 110;

} // namespace rvsh
