// The exit log: one entry per exit of a managed service, kept in memory and, with a state
// directory, in the store; each with its log file in the log folder.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rva {

struct exit_entry {
    uint64_t id;         // ascending, never used twice; its hexadecimal form starts the entry text
    int32_t pid;
    int64_t time;        // seconds since the epoch
    uint32_t vdc;
    int32_t wait_status; // as waitpid gave it
    bool normal, stack, core;
    std::string name;    // the service's name
    std::string path;    // its log file, always inside the log folder; "" for none
    // Where its core went, for the log file only (not kept in the store): the kept file, or,
    // when none was kept, why.
    std::string core_path, core_note;
    // Why its log file could not be written (errno), for the exit log's one message about it;
    // not kept in the store. 0: written, or none to write.
    int file_error = 0;
    bool in_store = false; // its row is in the store (false while the store cannot be written)
};

// What an entry's log file tells beyond the entry: the run that ended.
struct run_details {
    uint32_t start_count = 0;
    int64_t started_at = 0;  // seconds since the epoch
    std::string tail;        // the last bytes of its output
    std::string start_error; // why the service never ran its program; "" when it did
};

// "<hex id>_<name>", cut to 63 characters.
std::string entry_text(const exit_entry &e);
// The id in the hexadecimal prefix of an entry text; false when it has none.
bool entry_id_from_text(const char *text, size_t max_len, uint64_t &id);

// The log folder (`logs` in the state directory), opened once. Every file in it is made,
// checked and removed through fd, never through a path, so a symbolic link planted in its place
// leads nowhere; path is only what the shell is told.
struct log_folder {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    bool has_group = false; // files 0640 to group (the admin group), else 0600
    gid_t group = 0;
};

// Opens log_folder in the state directory, making it when missing: the state directory and the
// folder must be real folders (no symbolic links) owned by the agent's user; the folder is made
// 0750 with the admin group when one is configured and the agent may give it that group,
// else 0700. False with err.
bool open_log_folder(const std::string &state_dir, bool has_admin_gid, gid_t admin_gid,
                     log_folder &out, std::string &err);
void close_log_folder(log_folder &f);

// The entry's log file name: "<hex id>_<name>.log", the name's characters other than letters,
// digits, '-' and '.' made '_'.
std::string log_file_name(const exit_entry &e);
// That name in log_dir.
std::string log_file_path(const std::string &log_dir, const exit_entry &e);
// The path the store kept for e, as the agent trusts it: the entry's own file in this folder
// when stored names that file (in this folder, or in the one the state directory had before it
// moved), else "": a path the agent did not make is never used.
std::string trusted_log_path(const log_folder &f, const exit_entry &e, const std::string &stored);
// The path to hand to the shell: e.path while it is the entry's own file in the folder, the
// folder's path still names this folder and the file is no symbolic link; else "".
std::string log_path_for_reply(const log_folder &f, const exit_entry &e);
// Removes e's file from the folder (nothing when e.path is not the entry's own file).
void remove_log_file(const log_folder &f, const exit_entry &e);
// Removes the folder's log files that belong to no entry of kept (left by an agent killed
// between writing a file and storing its entry); *max_id becomes at least the highest id any
// log file in the folder carried, so that no id on disk is used again.
void remove_orphan_log_files(const log_folder &f, const std::vector<exit_entry> &kept,
                             uint64_t *max_id);

// How a wait status ended the service: "Exit status: N", "Killed by signal N (text)", or the raw
// status.
std::string wait_status_text(int status);
// Makes the entry's log file in f, never over an existing file or through a link (a stale file of
// that name, left by an agent that was killed, is replaced): the service, pid, VDC, its start
// count and start time, why it could not start, the exit and its flags, then the tail of its
// output; mode 0640 with the folder's group, else 0600. False when it cannot be made (then the
// entry stands without it).
bool write_log_file(const log_folder &f, const exit_entry &e, const run_details &run);

struct exit_log {
    std::mutex m; // the entries and their rows in the store change together under it
    std::vector<exit_entry> entries; // ascending id
    uint64_t next_id = 1;
    log_folder folder;
    // While the state directory cannot be written (a full disk): exits are still shown, their
    // entries in memory only, and the entries trimmed from memory that the store still has wait
    // (with their files) to go from it; both are caught up by the next write that works.
    // Said once when it starts and once when it ends, with why.
    bool degraded = false;
    std::vector<exit_entry> unstored_drops;
};

} // namespace rva
