// The events' copy in the agent's SQLite store (a table of its own), so that show logging
// outlives a restart of the agent: the last EVENT_RING_SIZE, kinds by name.
#pragma once

#include "event.h"
#include "supervise/supervise.h"

#include <vector>

namespace rva {

// The newest max events, oldest first; none without a database.
std::vector<event_record> events_store_load(store &s, size_t max);
// In one transaction: removes the events before clear_below (0: none), adds es and keeps only
// the newest max. False when it failed (nothing changed).
bool events_store_add(store &s, const std::vector<const event_record *> &es, uint64_t clear_below, size_t max);

} // namespace rva
