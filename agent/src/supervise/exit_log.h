// The exit log: one entry per exit of a managed service, kept in memory and, with a state
// directory, in the store.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace rva {

struct exit_entry {
    uint64_t id;         // ascending; its hexadecimal form starts the entry text
    int32_t pid;
    int64_t time;        // seconds since the epoch
    uint32_t vdc;
    int32_t wait_status; // as waitpid gave it
    bool normal, stack, core;
    std::string name;    // the service's name
    std::string path;    // its log file
};

// "<hex id>_<name>", cut to 63 characters.
std::string entry_text(const exit_entry &e);
// The id in the hexadecimal prefix of an entry text; false when it has none.
bool entry_id_from_text(const char *text, size_t max_len, uint64_t &id);

struct exit_log {
    std::mutex m;
    std::vector<exit_entry> entries; // ascending id
    uint64_t next_id = 1;
};

} // namespace rva
