// The reader pool's threads and the jobs they share.
#include "readers.h"

#include "proc/held_stat.h"
#include "proc/pid_list.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace rva {

// One run of readers_run_pinned: part k is the pool's thread k's, and no other's.
struct reader_job {
    const std::function<void(size_t, size_t)> *fn;
    size_t parts;
    std::vector<bool> taken; // by part
    size_t handed = 0;       // parts a thread took
    size_t ended = 0;        // parts that returned
    std::condition_variable done;
};

namespace {

// What top -H and /proc/PID/task/TID/comm call a reader.
constexpr const char *READER_THREAD_NAME = "rvagent-reader";

// The oldest job with a part for the pool's thread self, which takes it; null when none has
// (lock held). A job whose parts are all taken leaves the list.
reader_job *next_job(reader_pool &p, size_t self) {
    for (auto it = p.jobs.begin(); it != p.jobs.end();) {
        reader_job *j = *it;
        if (j->handed == j->parts) {
            it = p.jobs.erase(it);
            continue;
        }
        if (self >= j->parts || j->taken[self]) {
            ++it;
            continue;
        }
        j->taken[self] = true;
        if (++j->handed == j->parts) p.jobs.erase(it);
        return j;
    }
    return nullptr;
}

void finish(reader_job &j) {
    if (++j.ended == j.parts) j.done.notify_all();
}

// A reader opens files of /proc by the thousand; on the process's one descriptor table every
// reader thread waits for its lock (a seventh of a listing's CPU at 20,000 processes with 15
// readers), and the stat files it keeps open between listings would crowd the agent's own. A
// table of its own makes each reader's files its own. It is emptied of its copies of the
// others' descriptors at once (but stdin, stdout and stderr), as a copy would keep open a
// socket the agent closes; a reader opens nothing but /proc's files, through its own
// descriptor of /proc. Without close_range the reader stays on the shared table and keeps no
// file open. True when the reader has a table of its own.
bool own_descriptor_table() {
#ifdef SYS_close_range
    constexpr unsigned ALL = ~0u;
    if (syscall(SYS_close_range, ALL - 1, ALL, 0u) != 0) return false; // no close_range here
    if (unshare(CLONE_FILES) != 0) return false;
    if (syscall(SYS_close_range, 3u, ALL, 0u) == 0) return true;
    for (long fd = 3, end = sysconf(_SC_OPEN_MAX); fd < end; ++fd) close(static_cast<int>(fd));
    return true;
#else
    return false;
#endif
}

void serve(reader_pool &p, size_t self) {
    pthread_setname_np(pthread_self(), READER_THREAD_NAME);
    if (own_descriptor_table()) held_stat_allow();
    std::unique_lock<std::mutex> lock(p.m);
    for (;;) {
        if (reader_job *job = next_job(p, self)) {
            lock.unlock();
            (*job->fn)(self, job->parts);
            lock.lock();
            finish(*job);
            continue;
        }
        if (p.stop) return;
        if (p.work.wait_for(lock, p.held_idle) == std::cv_status::timeout && held_stat_count() != 0) {
            lock.unlock();
            held_stat_drop();
            lock.lock();
        }
    }
}

void start_threads(reader_pool &p) {
    // /proc's descriptor for everyone opened here, on the shared table, never first in a reader.
    proc_dir();
    p.started = true;
    p.stop = false;
    size_t n = reader_threads_wanted();
    for (size_t i = 0; i < n; ++i) {
        try {
            p.threads.emplace_back([&p, i] { serve(p, i); });
        } catch (const std::system_error &) {
            break; // fewer threads, each reading more
        }
    }
}

} // namespace

size_t reader_threads_wanted() {
    cpu_set_t set;
    size_t cpus = 1;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
    else cpus = std::thread::hardware_concurrency();
    if (cpus < 1) cpus = 1;
    return cpus < MAX_READER_THREADS ? cpus : MAX_READER_THREADS;
}

void readers_run_pinned(reader_pool &p, const std::function<void(size_t, size_t)> &fn) {
    std::unique_lock<std::mutex> lock(p.m);
    if (!p.started) start_threads(p);
    size_t parts = p.threads.size();
    if (parts == 0) {
        lock.unlock();
        fn(0, 1); // no thread to read: the caller reads it all
        return;
    }
    reader_job job;
    job.fn = &fn;
    job.parts = parts;
    job.taken.assign(parts, false);
    p.jobs.push_back(&job);
    p.work.notify_all();
    job.done.wait(lock, [&job] { return job.ended == job.parts; });
}

void readers_stop(reader_pool &p) {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(p.m);
        p.stop = true;
        p.work.notify_all();
        // Joined outside the lock, since the threads need it to see stop and leave.
        threads.swap(p.threads);
    }
    for (std::thread &t : threads) t.join();
    std::lock_guard<std::mutex> lock(p.m);
    // Cleared only after the joins: a readers_run meanwhile starts no threads and leaves stop set.
    p.started = false;
}

} // namespace rva
