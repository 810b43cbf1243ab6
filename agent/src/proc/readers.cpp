// The reader pool's threads and the jobs they share.
#include "readers.h"

#include "proc/pid_list.h"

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
    std::condition_variable done;
};

namespace {

constexpr size_t MAX_READER_THREADS = 15;

// Takes the next task of the oldest job that has one; false when none has (lock held).
bool next_task(reader_pool &p, reader_job *&job, size_t &task) {
    while (!p.jobs.empty()) {
        reader_job *j = p.jobs.front();
        if (j->handed < j->tasks) {
            job = j;
            task = j->handed++;
            if (j->handed == j->tasks) p.jobs.pop_front();
            return true;
        }
        p.jobs.pop_front();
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
void own_descriptor_table() {
#ifdef SYS_close_range
    constexpr unsigned ALL = ~0u;
    if (syscall(SYS_close_range, ALL - 1, ALL, 0u) != 0) return; // no close_range here
    if (unshare(CLONE_FILES) != 0) return;
    if (syscall(SYS_close_range, 3u, ALL, 0u) == 0) return;
    for (long fd = 3, end = sysconf(_SC_OPEN_MAX); fd < end; ++fd) close(static_cast<int>(fd));
#endif
}

void serve(reader_pool &p) {
    own_descriptor_table();
    std::unique_lock<std::mutex> lock(p.m);
    for (;;) {
        reader_job *job = nullptr;
        size_t task = 0;
        if (next_task(p, job, task)) {
            lock.unlock();
            (*job->fn)(task);
            lock.lock();
            finish(*job);
            continue;
        }
        if (p.stop) return;
        p.work.wait(lock);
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
            p.threads.emplace_back([&p] { serve(p); });
        } catch (const std::system_error &) {
            break; // the callers read themselves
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
    return cpus - 1 < MAX_READER_THREADS ? cpus - 1 : MAX_READER_THREADS;
}

void readers_run(reader_pool &p, size_t tasks, const std::function<void(size_t)> &fn) {
    if (tasks == 0) return;
    reader_job job;
    job.fn = &fn;
    job.tasks = tasks;
    std::unique_lock<std::mutex> lock(p.m);
    if (!p.started) start_threads(p);
    if (tasks > 1 && !p.threads.empty()) {
        p.jobs.push_back(&job);
        p.work.notify_all();
    }
    // The caller takes its own job's tasks as the threads do.
    while (job.handed < job.tasks) {
        size_t task = job.handed++;
        if (job.handed == job.tasks) p.jobs.remove(&job);
        lock.unlock();
        fn(task);
        lock.lock();
        finish(job);
    }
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
