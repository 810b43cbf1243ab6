// Answers that are empty, or short, because something is missing: the handler says nothing of
// it, so the shell does, on the command's console.
#pragma once

#include "grammar/parse.h"

#include <cstddef>
#include <cstdint>

namespace rvsh {

// After the handler returned result having written rows rows and written bytes of text (channel
// and console): prints a note for an answer that is empty because what it asks for is not there
// (the physical memory table, its heading alone, on a host without its services; nothing at all
// for the exit log of a pid it has no entry for) and returns the status it takes (1); otherwise
// returns result.
int note_empty_answer(const pipeline &line, size_t rows, size_t written, int result);

// Before the handler, with an agent inside rvsh (q_handle is the command's queue): a note on
// standard error, beside the output rather than in it, for the commands whose figures come from the agent's own history (the CPU history graphs, the
// utilisation averages of the resource reports) while that agent is younger than their longest
// window, 5 minutes. The figures are real, only short: the status stays the handler's.
void note_young_agent(const pipeline &line, uint32_t q_handle);

} // namespace rvsh
