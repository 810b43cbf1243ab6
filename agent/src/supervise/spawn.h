// Starting one service through a keeper of its own, and reading what the keeper says of it (the
// watching thread in supervisor.cpp reads the same messages once the service runs).
#pragma once

#include "supervisor.h"

#include <string>
#include <sys/types.h>

namespace rva {

// Starts one service through its keeper; false (with a log line) when it could not be forked.
// A start that fails before the program runs is reported by the keeper (or the child that
// would have become it) with its reason and ends with exit status 127: its exit is logged with
// the reason.
bool spawn_service(supervisor &s, service_run &r);

// What the keeper said. Its messages are written whole, so a read of whole messages never
// splits one.
void take_keeper_messages(service_run &r, const keeper_message *m, size_t n);
// Reads the keeper's messages into buf (whole ones); the count, or -1 at the end of them.
ssize_t read_keeper_messages(int fd, keeper_message *buf, size_t max);

// Why a start failed, as the keeper reported it (r.start_stage, r.start_errno); dir is the
// service's working directory, keeper the keeper's program.
std::string start_error_text(const service_run &r, const std::string &dir, const std::string &keeper);

} // namespace rva
