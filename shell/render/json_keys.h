// The JSON key of a field number, and the table its rows go under, from the outputs' fields
// (output_fields.h).
#pragma once

#include "render/output_fields.h"

#include <cstdint>
#include <string>

namespace rvsh {

struct field_key {
    std::string key;   // shared by the fields that carry the same column in another tag set
    std::string table; // rows are grouped under this name
    bool keep_text;    // text kept exactly (log file lines); other texts lose their padding
    bool error_row;    // a module row whose text may be "<slot>    <error text>"
    json_type read = json_type::by_kind;
};

// The key of field number n (1 to LAST_FIELD_NUMBER are the library's, the shell's own from
// 0x1001 on (own_fields.h)); a number no output has gets "field_<n>" in "fields".
field_key key_for(uint32_t number);

} // namespace rvsh
