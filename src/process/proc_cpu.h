// The process CPU table's rows and heading, shared with its tests.
#pragma once

#include "service/service.h"

#include <cstdint>

namespace rv {

// The 1Sec share of a record: its cpu_1sec text read as a number; 0 when it does not begin with one.
float parse_cpu_1sec(const char (&text)[32]);

// Writes the column names and the rule under them.
void print_proc_cpu_header(rxhandle rx);

// One row; rec has been through fix_proc_info_rec.
void print_proc_cpu_row(rxhandle rx, const proc_info_rec *rec, uint32_t cmd_id);

} // namespace rv
