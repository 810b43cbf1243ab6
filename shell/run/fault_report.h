// The command's fault report: what the command's process tells the shell after the handler,
// on a pipe of its own, and the messages the shell makes of it on standard error.
#pragma once

#include "grammar/parse.h"

#include <runview/host_transport.h>

#include <string>

namespace rvsh {

// The report of what the handler's exchanges met: lines "incomplete <reason>", "refused
// <reason>" and, for each module whose exchanges failed, "module <line>".
std::string fault_report(const rvp::exchange_faults &f);

// Reads the report from fd to its end and prints its messages, after the command's output.
void print_report(int fd, const pipeline &line);

} // namespace rvsh
