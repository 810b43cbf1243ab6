// The JSON key of a field number, looked up in the outputs' fields.
#include "render/json_keys.h"

namespace rvsh {

field_key key_for(uint32_t number) {
    field_place at = field_of(number);
    if (at.row == nullptr) return field_key{"field_" + std::to_string(number), "fields", false, false};
    return field_key{at.row->key, at.output->table, at.row->form == field_form::exact,
                     at.row->form == field_form::error_row, at.row->type};
}

} // namespace rvsh
