// The stat files a reader thread keeps open between host listings. Opening /proc/PID/stat is
// half of what reading it costs (the path walk, the file, its close): a reader that holds the
// files of the processes it read last time only reads them again (pread at 0 makes the kernel
// write the line afresh). A held file names the process it was opened on, never a later one
// with its pid: once that process is gone it reads ESRCH, and the pid is opened again.
//
// Every call acts on the calling thread's own files alone; a thread that reads the same pids
// on each listing (one part of the host's pids, in increasing order) keeps them.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace rva {

// The calling thread has a descriptor table of its own, and may keep files in it up to its
// limit of open files; a thread that never says so keeps none.
void held_stat_allow();
// Begins a walk: the pids read next come in increasing order.
void held_stat_walk_begin();
// pid's stat line into buf (at most cap - 1 bytes, then a NUL) through the file this thread
// holds for it, opened and kept when it holds none; its length, or -1 with errno. Outside a
// walk it opens, reads and closes.
ssize_t held_stat_read(pid_t pid, char *buf, size_t cap);
// Ends the walk: closes the files of the pids it passed over or never came to.
void held_stat_walk_end();
// Closes every file this thread holds (an idle reader gives them back).
void held_stat_drop();
// How many files this thread holds.
size_t held_stat_count();

} // namespace rva
