// The reader pool: a fixed set of threads that read /proc for the listings' passes, made once
// and kept, so that no listing starts threads of its own and their number never depends on how
// many listings run at once.
#pragma once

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
    std::condition_variable work; // a job has tasks left, or the pool stops
    std::list<reader_job *> jobs; // the jobs whose tasks are not all handed out, oldest first
    std::vector<std::thread> threads;
    bool started = false;
    bool stop = false;
};

// The threads the pool has besides each caller: one less than the CPUs this process may run
// on (the caller reads too), at most 15.
size_t reader_threads_wanted();

// Runs fn(0) ... fn(tasks - 1) on the pool's threads and the calling thread, and returns when
// every one has ended. The pool's threads are made on the first call (fewer when the system
// refuses some: the caller then does more itself). Several callers may run jobs at once; their
// tasks are handed out in the order the jobs came.
void readers_run(reader_pool &p, size_t tasks, const std::function<void(size_t)> &fn);

// Ends the pool's threads (for the agent's stop); a later readers_run makes them again.
void readers_stop(reader_pool &p);

} // namespace rva
