// The exit log: one entry per exit of a managed service, kept in memory and, with a state
// directory, in the store; each with its log file.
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
    // Where its core went, for the log file only (not kept in the store): the kept file, or,
    // when none was kept, why.
    std::string core_path, core_note;
};

// "<hex id>_<name>", cut to 63 characters.
std::string entry_text(const exit_entry &e);
// The id in the hexadecimal prefix of an entry text; false when it has none.
bool entry_id_from_text(const char *text, size_t max_len, uint64_t &id);

// The entry's log file in log_dir: "<hex id>_<name>.log", the name's characters other than
// letters, digits, '-' and '.' made '_'.
std::string log_file_path(const std::string &log_dir, const exit_entry &e);
// How a wait status ended the service: "Exit status: N", "Killed by signal N (text)", or the raw
// status.
std::string wait_status_text(int status);
// Writes the entry's log file at e.path: the service, pid, VDC, its start count and start time
// (started_at, seconds since the epoch), the exit and its flags, then the tail of its output.
// A file that cannot be made is left out; the entry stands without it.
void write_log_file(const exit_entry &e, uint32_t start_count, int64_t started_at,
                    const std::string &tail);

struct exit_log {
    std::mutex m;
    std::vector<exit_entry> entries; // ascending id
    uint64_t next_id = 1;
};

} // namespace rva
