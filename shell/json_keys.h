// The JSON key of every field number the library writes, and the table each field belongs to.
#pragma once

#include <cstdint>
#include <string>

namespace rvsh {

struct field_key {
    std::string key;   // shared by the fields that carry the same column in another tag set
    std::string table; // rows are grouped under this name
    bool keep_text;    // text kept exactly (log file lines); other texts lose their padding
    bool error_row;    // a module row whose text may be "<slot>    <error text>"
};

// The key of field number n (1 to 113 are named; any other number gets "field_<n>").
field_key key_for(uint32_t number);

constexpr uint32_t kLastFieldNumber = 113;

} // namespace rvsh
