// A service's end: its exit-log entry and its restart by policy, and the report of the entry
// outside the supervisor's lock.
#include "exits.h"

#include "cores.h"
#include "spawn.h"
#include "service_tree.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace rva {
namespace {

bool fatal_signal(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGABRT ||
           sig == SIGSYS || sig == SIGTRAP;
}

// The core of the service's crash, moved from where the kernel wrote it (the service's folder,
// as core_pattern says) to <state>/cores/<log file's name>.<pid>.core, so the next crash does
// not overwrite it; the log file says where it is. Outside the lock, once the entry has its id.
void keep_service_core(supervisor &s, finished &f) {
    exit_entry &e = f.e;
    std::string name = log_file_name(e);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) name.resize(name.size() - 4);
    kept_core k = keep_core(read_core_pattern(), f.core_cwd, e.pid, f.core_signal, f.run.started_at,
                            name + "." + std::to_string(e.pid) + ".core", s.cores_dir, s.core_budget_bytes);
    e.core_path = k.path;
    e.core_note = k.note;
    if (s.log && !k.refused.empty()) s.log("the core of service " + e.name + " stays where the kernel wrote it: " + k.refused);
    if (s.log && !k.path.empty()) s.log("service " + e.name + " dumped core: " + k.path);
    if (s.cores_trimmed && k.trimmed != 0) s.cores_trimmed(k.trimmed);
}

// The entry of the service's end with status, and what its run says of it (its start, the tail
// of its output, why its start failed, where its core went).
finished entry_of(const supervisor &s, service_run &r, int status) {
    finished f;
    exit_entry &e = f.e;
    e.id = 0;
    e.pid = r.pid;
    e.time = static_cast<int64_t>(std::time(nullptr));
    e.vdc = r.cfg.vdc;
    e.wait_status = status;
    e.normal = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    e.core = WIFSIGNALED(status) && WCOREDUMP(status);
    e.stack = WIFSIGNALED(status) && fatal_signal(WTERMSIG(status));
    e.name = r.cfg.name;
    f.run.start_count = r.start_count;
    f.run.started_at = r.started_at;
    f.run.tail = std::move(r.tail);
    r.tail.clear();
    if (r.start_stage != 0) {
        f.run.start_error = start_error_text(r, r.cfg.workdir.empty() ? s.state_dir : r.cfg.workdir, s.keeper_path);
    }
    if (e.core) {
        f.core_cwd = r.cfg.workdir.empty() ? s.state_dir : r.cfg.workdir;
        f.core_signal = WTERMSIG(status);
    }
    return f;
}

// After an end that was no operator's stop: a restart due by the service's policy, or none
// (failed when it did not end well).
void restart_by_policy(service_run &r, finished &f) {
    bool again = r.cfg.restart == RESTART_ALWAYS || (r.cfg.restart == RESTART_ON_FAILURE && !f.e.normal);
    if (again && r.cfg.max_restarts != 0 && r.restarts >= r.cfg.max_restarts) {
        again = false;
        f.gave_up = true;
    }
    if (again) {
        r.waiting = true;
        r.restart_at = steady::now() + std::chrono::milliseconds(r.cfg.restart_delay_ms);
    } else {
        r.failed = !f.e.normal;
    }
}

// The service ended with status: its exit-log entry to report, and its restart by policy.
finished ended(supervisor &s, service_run &r, int status) {
    // Its whole tree is gone: what is left in the pipe is all there is, at most its capacity.
    for (int round = 0; r.out_fd >= 0 && round < 64; ++round) {
        drained d = drain_output(r.out_fd, DRAIN_BUDGET);
        keep_tail(r, d.data.data(), d.data.size(), s.tail_bytes);
        if (!d.busy) break;
    }
    close_run_fds(r);
    finished f = entry_of(s, r, status);
    r.pid = 0;
    r.keeper = 0;
    r.has_exit = true;
    r.exit_by_request = r.stop_requested;
    r.exit_pid = f.e.pid;
    r.exit_status = status;
    r.exit_time = f.e.time;
    if (r.stop_requested) {
        r.stop_requested = false;
        r.stopped = true;
        r.failed = false;
        r.waiting = false;
        f.by_request = true;
        return f;
    }
    restart_by_policy(r, f);
    return f;
}

// The keeper is gone: its run's cgroup goes, with whatever is still in it; after a keeper that
// died first, the agent's orphans (what it left) are killed and reaped too.
void end_what_is_left(supervisor &s, service_run &r, bool early) {
    std::string err;
    if (!r.cgroup.empty() && !service_cgroup_end(r.cgroup, std::chrono::seconds(2), err) && s.log) s.log(err);
    r.cgroup.clear();
    if (!early || !s.reap_orphans) return;
    std::vector<pid_t> keepers;
    for (const service_run &other : s.runs) {
        if (other.keeper != 0 && other.keeper != r.keeper) keepers.push_back(other.keeper);
    }
    int ended = end_orphans(keepers, std::chrono::seconds(2));
    if (ended > 0 && s.log)
        s.log("killed " + std::to_string(ended) + " process(es) the keeper of service " + r.cfg.name + " left behind");
}

} // namespace

drained drain_output(int fd, size_t budget) {
    drained d;
    char buf[16384];
    while (d.data.size() < budget) {
        ssize_t n = read(fd, buf, std::min(sizeof buf, budget - d.data.size()));
        if (n > 0) {
            d.data.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        d.ended = !(n < 0 && errno == EAGAIN);
        return d;
    }
    d.busy = true;
    return d;
}

void keep_tail(service_run &r, const char *data, size_t n, size_t max) {
    if (n >= max) {
        r.tail.assign(data + n - max, max);
        return;
    }
    r.tail.append(data, n);
    if (r.tail.size() > max) r.tail.erase(0, r.tail.size() - max);
}

void close_run_fds(service_run &r) {
    for (int *fd : {&r.out_fd, &r.report_fd, &r.lifeline_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void report_exit(supervisor &s, finished &f) {
    exit_entry &e = f.e;
    if (f.by_request) {
        if (s.log) s.log("service " + e.name + " (pid " + std::to_string(e.pid) + ") stopped by request: " +
                         wait_status_text(e.wait_status));
        return;
    }
    e.id = s.next_id ? s.next_id() : 0;
    if (e.core && !f.core_cwd.empty()) keep_service_core(s, f);
    if (s.folder != nullptr && s.folder->fd >= 0) {
        e.path = log_file_path(s.folder->path, e);
        if (!write_log_file(*s.folder, e, f.run)) {
            e.file_error = errno != 0 ? errno : EIO; // said once by the exit log, not per exit
            e.path.clear();
        }
    }
    std::string line = "service " + e.name + " (pid " + std::to_string(e.pid) + ") ended: " +
                       wait_status_text(e.wait_status);
    if (!f.run.start_error.empty()) line += " (" + f.run.start_error + ")";
    line += "; exit-log entry " + entry_text(e);
    std::string name = e.name;
    if (s.on_exit) s.on_exit(std::move(e));
    if (s.log) s.log(line);
    if (s.log && f.gave_up) s.log("service " + name + " reached its restart limit");
}

bool check_exit(supervisor &s, service_run &r, std::vector<finished> &done) {
    if (r.keeper == 0 || !r.keeper_gone) return true;
    int status = 0;
    pid_t got = waitpid(r.keeper, &status, WNOHANG);
    if (got == 0) return false; // closing, not yet ended: look again soon
    if (got != r.keeper) status = W_EXITCODE(127, 0);
    bool early = !r.exit_known && r.start_stage == 0;
    if (early && s.log) {
        s.log("the keeper of service " + r.cfg.name + " (pid " + std::to_string(r.keeper) +
              ") ended before the service: " + wait_status_text(status));
    }
    if (early && r.pid != r.keeper) kill(-r.pid, SIGKILL);
    end_what_is_left(s, r, early);
    done.push_back(ended(s, r, r.exit_known ? r.keeper_status : status));
    return true;
}

} // namespace rva
