// A stand-in for the platform (every function of runview/platform.h) whose answers come from the
// fuzzer's bytes, in the order the library asks: like tests/platform_double, but scripted by the
// input instead of by a test. It holds the library to the platform's contract: a reply is a
// malloc'd block of exactly its length (read past it and ASan stops the run), a queue the library
// binds is unbound once, and the context's own queue never.
#pragma once

#include "byte_stream.h"

#include <runview/platform.h>

#include <cstddef>
#include <cstdint>

namespace fz {

struct platform_script {
    // Answers of cmi_req_resp and cmi_remote_req_resp, one per exchange: a kind byte
    // (0: a body follows, as a 16-bit length and its bytes; 1: no reply block; 2: a failure code
    // follows; 3: a body of whole records, a count byte times the record size), then its data.
    // Once they run out, every exchange fails.
    byte_stream exchanges;
    // Answers of every other platform function, in call order.
    byte_stream lookups;
    uint32_t current_vdc = 1;
    rxhandle rx = 7;
    bool sends_fail = false;
    uint32_t context_queue = RV_NO_QUEUE;
    // A repeating command in a child process of its own: after this many passes (sleeps) the
    // operator interrupts it, and the child ends as the shell's command child would. -1: never.
    int interrupt_after = -1;
};

// Starts a run with these answers.
void stand_in_begin(const platform_script &script);
// Ends it: fails when a queue the library bound is still bound; drops the output.
void stand_in_end();
// True between begin and end, on the thread of the run.
bool stand_in_running();
// The exchanges of this run so far.
size_t stand_in_exchanges();

// A run whose repeating command keeps going once its answers are used up: more passes than
// this, without the operator's interrupt, is a finding.
constexpr unsigned MAX_PASSES = 100000;

} // namespace fz
