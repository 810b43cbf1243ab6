// rvagent's start of the events' sender, in a file of its own: only a program that calls it
// links the sender and with it the journal's library (the shell's agent does not).
#include "agent_impl.h"

namespace rva {

bool agent_events_start(agent *a, std::string &err) {
    if (a == nullptr) {
        err = "no agent";
        return false;
    }
    return events_start(a->ev, err);
}

} // namespace rva
