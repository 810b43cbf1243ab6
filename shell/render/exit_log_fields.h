// What the shell adds to the exit log's JSON: the library's rows of "show processes log" (and
// "... vdc-all") say whether a process exited normally, not how; the agent knows its exit status
// or signal. Each row is joined with the agent's entry of the same VDC, pid and creation time
// (OP_EXIT_LOG), and gets three fields of the shell's own after the library's seven, which stay
// as the library wrote them: exit_status, signal and log_create_time_rfc3339. The text output
// is the library's alone.
#pragma once

#include <runview/host_output.h>
#include <runview/host_services.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rvsh {

struct exit_log_join {
    bool active = false;  // the command is an exit log listing rendered as JSON
    bool fetched = false; // the agent was asked (once a command, at the first row)
    std::vector<rvp::exit_status_entry> entries;
    std::vector<bool> used; // each entry joins one row
};

// Whether the handler is one of the exit log listings.
bool lists_exit_log(const char *handler);

// Appends the three fields to each exit log row of rows that has an entry in the agent's log; a
// row without one (cleared meanwhile, or an agent that cannot tell) is left as it is.
void add_exit_fields(exit_log_join &join, std::vector<rvp::out_row> &rows);

// The fields' values: the exit status, or 128 + the signal when a signal ended the process (-1
// for neither); the signal or 0; local time with its offset ("2024-05-01T12:34:56+02:00", "" when
// it cannot be rendered).
int32_t exit_status_of_wait(int32_t wait_status);
int32_t signal_of_wait(int32_t wait_status);
std::string rfc3339_local(int64_t when);

} // namespace rvsh
