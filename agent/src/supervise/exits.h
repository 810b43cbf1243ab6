// A service's end: the last of its output read, its exit-log entry made and its restart set by
// its policy under the supervisor's lock, and the entry reported after it (its id, its core,
// its log file, the entry stored, the log line).
#pragma once

#include "supervisor.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace rva {

// A service's output is read at most DRAIN_BUDGET bytes a wake-up; one that had more waits
// DRAIN_PAUSE for the next read, so a service writing without pause (16 MiB/s and more) is
// read at that pace, and waits on its full pipe meanwhile, instead of taking a core of the
// agent's for a tail of a few KiB.
constexpr size_t DRAIN_BUDGET = 64 * 1024;
constexpr auto DRAIN_PAUSE = std::chrono::milliseconds(4);

// What one wake-up read of a service's output, outside the lock: at most DRAIN_BUDGET bytes,
// of which the tail is kept.
struct drained {
    std::string data;
    bool ended = false; // the end of its output
    bool busy = false;  // it had more: read again after a pause
};

drained drain_output(int fd, size_t budget);
// Keeps the last max bytes of what the service wrote, with n more bytes of it.
void keep_tail(service_run &r, const char *data, size_t n, size_t max);

// An exit seen under the supervisor's lock, to report after it.
struct finished {
    exit_entry e;
    run_details run;
    bool gave_up = false;  // reached its restart limit
    bool by_request = false; // an operator's stop: no entry, no restart
    std::string core_cwd;  // where the kernel wrote its core, when it dumped one
    int core_signal = 0;
};

void close_run_fds(service_run &r);

// Once the keeper's messages have ended, reaps it: the service's exit is what the keeper said,
// else (it could not start the service, or was killed) the keeper's own.
bool check_exit(supervisor &s, service_run &r, std::vector<finished> &done);
// Outside the lock: the entry's id, its log file, the entry stored, and only then the line that
// reports it.
void report_exit(supervisor &s, finished &f);

} // namespace rva
