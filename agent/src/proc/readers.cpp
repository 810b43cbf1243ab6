// The reader pool's threads and the jobs they share.
#include "readers.h"

#include "proc/held_stat.h"
#include "proc/pid_list.h"

#include <algorithm>
#include <pthread.h>
#include <chrono>
#include <sched.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace rva {

struct reader_job {
    const std::function<void(size_t)> *fn;
    size_t tasks;
    size_t handed = 0; // tasks given to a thread
    size_t ended = 0;  // tasks that returned
    bool pinned = false; // task k is the pool's thread k's, and no other's
    std::vector<bool> taken; // of a pinned job, by task
    std::condition_variable done;
};

namespace {

// What top -H and /proc/PID/task/TID/comm call a reader.
constexpr const char *READER_THREAD_NAME = "rvagent-reader";

// Takes the next task for the pool's thread self of the oldest job that has one: any task of
// a job, or a pinned job's task self; false when none has (lock held).
bool next_task(reader_pool &p, size_t self, reader_job *&job, size_t &task) {
    for (auto it = p.jobs.begin(); it != p.jobs.end();) {
        reader_job *j = *it;
        if (j->handed == j->tasks) {
            it = p.jobs.erase(it);
            continue;
        }
        if (j->pinned && (self >= j->tasks || j->taken[self])) {
            ++it;
            continue;
        }
        job = j;
        task = j->pinned ? self : j->handed;
        if (j->pinned) j->taken[self] = true;
        if (++j->handed == j->tasks) p.jobs.erase(it);
        return true;
    }
    return false;
}

void finish(reader_job &j) {
    if (++j.ended == j.tasks) j.done.notify_all();
}

// A reader opens and closes a file a process, tens of thousands a listing; on the process's one
// descriptor table every reader thread waits for its lock (a seventh of a listing's CPU at
// 20,000 processes with 15 readers). A table of its own makes each reader's opens its own. It
// is emptied of its copies of the others' descriptors at once (but stdin, stdout and stderr),
// as a copy would keep open a socket the agent closes; a reader opens nothing but /proc's
// files, through its own descriptor of /proc. Without close_range the reader stays on the
// shared table.
// True when the reader has a table of its own.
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
        reader_job *job = nullptr;
        size_t task = 0;
        if (next_task(p, self, job, task)) {
            lock.unlock();
            (*job->fn)(task);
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
    std::function<void(size_t)> part = [&fn, parts](size_t k) { fn(k, parts); };
    reader_job job;
    job.fn = &part;
    job.tasks = parts;
    job.pinned = true;
    job.taken.assign(parts, false);
    p.jobs.push_back(&job);
    p.work.notify_all();
    job.done.wait(lock, [&job] { return job.ended == job.tasks; });
}

void readers_stop(reader_pool &p) {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(p.m);
        p.stop = true;
        p.work.notify_all();
        threads.swap(p.threads);
    }
    for (std::thread &t : threads) t.join();
    std::lock_guard<std::mutex> lock(p.m);
    p.started = false;
}

} // namespace rva
