// The reader pool: a fixed set of threads that read /proc for the listings' passes, made once
// and kept, so that no listing starts threads of its own and their number never depends on how
// many listings run at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace rva {

struct reader_job;

struct reader_pool {
    std::mutex m;
    std::condition_variable work; // a job has parts left, or the pool stops
    std::list<reader_job *> jobs; // the jobs whose parts are not all taken, oldest first
    std::vector<std::thread> threads;
    bool started = false;
    bool stop = false;
    // A reader that had no work this long gives back the files it held for the listings.
    std::chrono::milliseconds held_idle{std::chrono::seconds(60)};
};

// The most threads a pool has. A few keep a listing's wall time within some tens of
// milliseconds at 20,000 processes, and cost less CPU a process than many: a stat file cost
// 7 us on 15 CPUs at once and 5.5 us on 4, on a host of 15.
constexpr size_t MAX_READER_THREADS = 4;

// The threads the pool has: one a CPU this process may run on, at most MAX_READER_THREADS.
size_t reader_threads_wanted();

// Runs fn(k, parts) for k = 0 ... parts - 1, each on the pool's thread k (parts: the pool's
// threads), and returns when every one has ended: a thread that reads the same share of the
// work each time keeps what it holds for it (held_stat.h). The pool's threads are made on the
// first call (fewer when the system refuses some). The caller waits; with no thread in the pool
// it runs fn(0, 1) itself. Several callers may run jobs at once; each thread takes its parts in
// the order the jobs came.
void readers_run_pinned(reader_pool &p, const std::function<void(size_t, size_t)> &fn);

// Ends the pool's threads (for the agent's stop); a later readers_run_pinned makes them again.
void readers_stop(reader_pool &p);

} // namespace rva
