// The process memory table and its physical form.
#pragma once

#include "service/service.h"

#include <cstddef>
#include <cstdint>

namespace rv {

// Writes the two heading lines of the memory table.
void print_proc_mem_header(rxhandle rx);

// Writes one memory row of a fixed-up record; the fields are the same for command ids 5 and 6.
void print_proc_mem_row(rxhandle rx, const proc_info_rec *rec, uint32_t cmd_id);

// The infrastructure daemons that the physical form looks up by name after the uuid range.
constexpr size_t FIXED_SERVICE_COUNT = 16;
extern const char *const fixed_service_names[FIXED_SERVICE_COUNT];

} // namespace rv
