// What every reader of /proc shares: a file read whole by one read into a bounded buffer, and the
// scans over its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace rva::proc_text {

// /proc opened by the calling thread, for its life. Reader threads that open files relative to
// one descriptor shared by all would each take and drop a reference to it, one cache line
// bounced between every CPU; and a directory's position (list_pids_in seeks) is its
// descriptor's.
int thread_proc_dir();

// The file at rel under /proc into buf (at most cap - 1 bytes, then a NUL); its length, or -1.
ssize_t read_small(const char *rel, char *buf, size_t cap);
// The same for /proc/PID/file, through the calling thread's own descriptor of /proc.
ssize_t read_pid_file(pid_t pid, const char *file, char *buf, size_t cap);
// /proc/PID/file opened read-only through the calling thread's descriptor of /proc, or -1.
int open_pid_file(pid_t pid, const char *file);
// The file open at fd read whole from its start into buf, as above; its length, or -1.
ssize_t read_open(int fd, char *buf, size_t cap);

// A number too large for its type saturates, as the kernel never writes one; what is read stays
// a defined value whatever the text holds. Each moves p past what it read.
uint64_t parse_u64(const char *&p);
int64_t parse_i64(const char *&p);
void skip_field(const char *&p);
// The number after "key" at the start of a line of text (for status, meminfo, smaps_rollup).
bool find_kb(const char *text, const char *key, uint64_t &out);

} // namespace rva::proc_text
