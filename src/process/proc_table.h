// The process table's rows and heading, shared with its tests.
#pragma once

#include "service/service.h"

#include <cstddef>
#include <cstdint>

namespace rv {

// Writes the abbreviation of a process type code ("U", "O", "VU", "VL", "VG", else "X") into buf.
void type_code_text(uint32_t type, char *buf, size_t size);

// Writes the column names and the rule under them.
void print_proc_header(rxhandle rx);

// One row of a running process; rec has been through fix_proc_info_rec.
void print_running_row(rxhandle rx, const proc_info_rec *rec, uint32_t cmd_id);

// One row of the not-running list; rec is used as the service sent it.
void print_not_running_row(rxhandle rx, const proc_info_rec *rec, uint32_t cmd_id);

} // namespace rv
