// Core files of the managed services: each kept under the state directory by service and pid,
// within a size budget, so that the next crash does not overwrite the last one's core.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rva {

// Where the kernel puts a dying process's core, as /proc/sys/kernel/core_pattern says.
struct core_pattern {
    bool piped = false;   // "|handler ...": a program takes the core; there is no file to keep
    std::string text;     // the pattern as read, without its newline
    bool uses_pid = false; // core_uses_pid: ".PID" appended when the pattern has no %p
};
core_pattern read_core_pattern();

// True when two processes crashing at once in one folder would be given the same core file's
// name (a pattern without %p, and core_uses_pid off): the kernel replaces one with the other.
bool core_names_collide(const core_pattern &p);
// Turns core_uses_pid on, so that each core's name ends in its pid (root only). False + err.
bool name_cores_by_pid(std::string &err);

// The cores' folder (made 0700 when missing): opened without following a link, its parent too,
// and the agent's own. Its fd, or -1 with the reason in err ("<state>/cores: a symbolic link,
// not followed").
int open_cores_folder(const std::string &cores_dir, std::string &err);

// What the kernel's pattern names for a process that died of sig in folder cwd, as a glob(3)
// pattern: the specifiers the agent knows (%p %P %i %I %u %g %s %h %c %%) filled in, the others
// (%e %E %f %t %d ...) left as "*", every other character escaped.
std::string core_glob(const core_pattern &p, const std::string &cwd, pid_t pid, int sig);

struct kept_core {
    std::string path; // where the core is now; empty when none was kept
    std::string note; // why none was kept (for the log file)
    std::string refused; // why the cores' folder was not used (for the agent's log)
    unsigned trimmed = 0; // older cores removed for the budget
};

// Moves the core that the kernel wrote for pid (a regular file no older than started_at) to
// cores_dir/core_name (a name ending in ".core"), then removes the oldest cores of cores_dir
// until they fit budget_bytes (0: no limit); a core larger than the budget by itself is not kept.
kept_core keep_core(const core_pattern &p, const std::string &cwd, pid_t pid, int sig,
                    int64_t started_at, const std::string &core_name, const std::string &cores_dir,
                    uint64_t budget_bytes);

// Removes the oldest files "*.core" of the folder dir_fd (by modification time, then name) until
// the sizes of the others add up to at most budget_bytes; through the folder, never a link. How
// many it removed.
unsigned prune_cores(int dir_fd, uint64_t budget_bytes);
// The same for the folder at dir, opened as open_cores_folder does (never made, never a link).
unsigned prune_cores(const std::string &dir, uint64_t budget_bytes);

// A kept core as an operator lists it: whose it was and where it is.
struct kept_core_file {
    std::string service; // from the file's name ("<id>_<service>.<pid>.core"); "-" when it has none
    pid_t pid = 0;
    int64_t time = 0;    // modification time: when the kernel wrote it
    uint64_t size = 0;
    std::string path;
};
// The cores kept in dir, oldest first (the order prune_cores removes them in); none when dir
// does not exist or is a symbolic link.
std::vector<kept_core_file> list_kept_cores(const std::string &dir);

} // namespace rva
