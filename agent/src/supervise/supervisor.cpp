// Watching and restarting the managed services: one thread reads their output and their
// keepers' messages without the supervisor's lock, reaps the ended ones and starts the due ones;
// starting one is spawn.cpp's, its end exits.cpp's.
#include "supervisor.h"

#include "cores.h"
#include "exits.h"
#include "service_tree.h"
#include "spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rva {
namespace {

constexpr auto STOP_GRACE = SERVICE_STOP_GRACE;
constexpr const char *KEEPER_NAME = "rvagent-keeper";

// What one wake-up brought for one service, read outside the lock.
struct service_io {
    size_t run;
    int out_fd = -1, report_fd = -1;
    drained out;
    keeper_message msgs[16];
    ssize_t msg_count = 0; // -1: the keeper's messages ended
};

// Under the lock: the descriptors to wait on (the wake-up's first, then an output and a report
// descriptor per service in io, -1 for one not read now) and how long to wait, in ms: until the
// next paced read or restart, soon for a keeper to reap, a second at most.
int plan_wakeup(supervisor &s, std::vector<service_io> &io, std::vector<pollfd> &fds) {
    fds.assign(1, {s.wake_fd, POLLIN, 0});
    io.clear();
    int timeout = 1000;
    steady::time_point now = steady::now();
    auto sooner = [&timeout, &now](steady::time_point at) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1;
        int wait = ms < 0 ? 0 : static_cast<int>(ms);
        timeout = wait < timeout ? wait : timeout;
    };
    for (size_t i = 0; i < s.runs.size(); ++i) {
        service_run &r = s.runs[i];
        service_io one;
        one.run = i;
        if (r.out_fd >= 0 && r.paced_until <= now) one.out_fd = r.out_fd;
        else if (r.out_fd >= 0) sooner(r.paced_until);
        if (r.report_fd >= 0) one.report_fd = r.report_fd;
        if (r.keeper_gone) timeout = timeout > 10 ? 10 : timeout; // reaped soon
        if (r.waiting) sooner(r.restart_at);
        if (one.out_fd >= 0 || one.report_fd >= 0) io.push_back(one);
    }
    for (const service_io &one : io) {
        fds.push_back({one.out_fd, static_cast<short>(one.out_fd >= 0 ? POLLIN : 0), 0});
        fds.push_back({one.report_fd, static_cast<short>(one.report_fd >= 0 ? POLLIN : 0), 0});
    }
    return timeout;
}

// Without the lock: waits, then reads what is ready, a bounded read of each output.
void read_ready(supervisor &s, std::vector<service_io> &io, std::vector<pollfd> &fds, int timeout) {
    int ready = poll(fds.data(), fds.size(), timeout);
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        uint64_t v;
        (void)!read(s.wake_fd, &v, sizeof v);
    }
    for (size_t k = 0; ready > 0 && k < io.size(); ++k) {
        service_io &one = io[k];
        if (one.out_fd >= 0 && fds[1 + 2 * k].revents != 0) one.out = drain_output(one.out_fd, DRAIN_BUDGET);
        if (one.report_fd >= 0 && fds[2 + 2 * k].revents != 0) {
            one.msg_count = read_keeper_messages(one.report_fd, one.msgs, 16);
        }
    }
}

// Under the lock again: what was read goes to its run, unless the run's descriptor changed
// meanwhile.
void take_io(supervisor &s, std::vector<service_io> &io) {
    steady::time_point now = steady::now();
    for (service_io &one : io) {
        service_run &r = s.runs[one.run];
        if (one.out_fd >= 0 && one.out_fd == r.out_fd) {
            keep_tail(r, one.out.data.data(), one.out.data.size(), s.tail_bytes);
            if (one.out.busy) r.paced_until = now + DRAIN_PAUSE;
            if (one.out.ended) {
                close(r.out_fd); // the end of its output; the exit comes from the keeper
                r.out_fd = -1;
            }
        }
        if (one.report_fd >= 0 && one.report_fd == r.report_fd) {
            if (one.msg_count < 0) {
                r.keeper_gone = true;
            } else {
                take_keeper_messages(r, one.msgs, static_cast<size_t>(one.msg_count));
            }
        }
    }
}

// Under the lock: an operator's starts and the restarts that are due. True when an operator's
// start was made (its caller waits on ended).
bool start_due(supervisor &s) {
    steady::time_point now = steady::now();
    bool asked = false;
    for (service_run &r : s.runs) {
        if (s.stop) break;
        if (r.start_requested) {
            // An operator's start, made here like every other: only this thread reads the
            // keepers' messages.
            r.start_requested = false;
            r.start_failed = !spawn_service(s, r);
            asked = true;
        } else if (r.waiting && now >= r.restart_at) {
            ++r.restarts;
            if (!spawn_service(s, r)) r.restart_at = now + std::chrono::seconds(1);
            else if (s.event)
                s.event(EV_SERVICE_RESTARTED, "restarted service " + r.cfg.name + " by its policy (restart " +
                        std::to_string(r.restarts) + ")",
                        {{"service", r.cfg.name}, {"pid", std::to_string(r.pid)}, {"restarts", std::to_string(r.restarts)}});
        }
    }
    return asked;
}

void watch(supervisor &s) {
    std::unique_lock<std::mutex> lock(s.m);
    std::vector<finished> done;
    std::vector<service_io> io;
    std::vector<pollfd> fds;
    while (!s.stop) {
        int timeout = plan_wakeup(s, io, fds);
        // The output and the messages are read without the lock: a service writing without
        // pause costs the lock's holders nothing, and its output a bounded read per wake-up.
        lock.unlock();
        read_ready(s, io, fds, timeout);
        lock.lock();
        take_io(s, io);
        for (service_run &r : s.runs) {
            if (s.stop) break;
            check_exit(s, r, done);
        }
        if (!done.empty()) s.ended.notify_all(); // an operator's stop waits for its service
        if (!done.empty()) {
            lock.unlock();
            for (finished &f : done) report_exit(s, f);
            done.clear();
            lock.lock();
        }
        if (start_due(s)) s.ended.notify_all();
    }
}

} // namespace

std::string find_keeper(std::string &err) {
    std::vector<std::string> places;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string exe(self, static_cast<size_t>(n));
        std::string dir = exe.substr(0, exe.rfind('/') + 1);
        places.push_back(dir + KEEPER_NAME);
        places.push_back(dir + RVAGENT_KEEPER_FROM_AGENT);
    }
    places.emplace_back(RVAGENT_KEEPER_PATH);
    for (const std::string &p : places) {
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0) return p;
    }
    err = std::string("no service keeper: ") + KEEPER_NAME + " is neither beside the agent, nor at " + RVAGENT_KEEPER_FROM_AGENT +
          " from it, nor at " + RVAGENT_KEEPER_PATH;
    return "";
}

// Two services crashing at once in one folder must not be given one core file's name: the
// kernel would replace the first core with the second. With a pattern that names no pid, the
// kernel is asked to end each name with its pid (as root; else the log says what to set).
void name_cores_apart(supervisor &s, const config &cfg) {
    bool cores = false;
    for (const service_config &c : cfg.services) cores = cores || c.core;
    core_pattern p = read_core_pattern();
    if (!cores || !core_names_collide(p) || !s.log) return;
    std::string err;
    if (geteuid() == 0 && name_cores_by_pid(err)) {
        s.log("kernel.core_uses_pid set to 1: core_pattern " + p.text +
              " names no pid, and two services crashing at once in one folder would share one core file");
        return;
    }
    s.log("core_pattern " + p.text + " names no pid: two services crashing at once in one folder share one "
          "core file, and one of them is lost (set kernel.core_uses_pid = 1" +
          (err.empty() ? std::string(")") : "; " + err + ")"));
}

bool supervisor_start(supervisor &s, const config &cfg, const std::string &state_dir,
                      int tree_lock_fd, std::string &err) {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.running) return true;
    s.keeper_path = find_keeper(err);
    if (s.keeper_path.empty()) return false;
    s.tree_lock_fd = tree_lock_fd;
    if (s.reap_orphans) become_orphans_reaper();
    service_cgroups_tidy();
    s.state_dir = state_dir;
    s.tail_bytes = cfg.log_tail_bytes;
    s.cores_dir = state_dir + "/cores";
    s.core_budget_bytes = static_cast<uint64_t>(cfg.core_budget_mb) * 1024 * 1024;
    s.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wake_fd < 0) {
        err = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    name_cores_apart(s, cfg);
    s.runs.clear();
    for (const service_config &c : cfg.services) {
        service_run r;
        r.cfg = c;
        s.runs.push_back(std::move(r));
    }
    for (service_run &r : s.runs) {
        if (!spawn_service(s, r)) {
            r.waiting = true;
            r.restart_at = steady::now() + std::chrono::seconds(1);
        }
    }
    s.stop = false;
    s.running = true;
    s.th = std::thread([&s] { watch(s); });
    return true;
}

void supervisor_stop(supervisor &s) {
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (!s.running) return;
        s.stop = true;
        uint64_t one = 1;
        (void)!write(s.wake_fd, &one, sizeof one);
    }
    s.ended.notify_all(); // an operator's control that waits gives up
    s.th.join();
    std::lock_guard<std::mutex> lock(s.m);
    // The agent's own stop is no exit of the service's: it makes no log entry. SIGTERM to each
    // service's group (its keeper then gives what it leaves a second); after the grace, the
    // lifeline closed: SIGKILL to whatever is left of the tree.
    for (service_run &r : s.runs) {
        if (r.keeper != 0 && r.pid > 1 && r.pid != r.keeper) kill(-r.pid, SIGTERM);
    }
    steady::time_point give_up = steady::now() + STOP_GRACE;
    for (service_run &r : s.runs) {
        while (r.keeper != 0) {
            int status;
            if (waitpid(r.keeper, &status, WNOHANG) == r.keeper) break;
            if (steady::now() >= give_up) {
                if (r.lifeline_fd >= 0) close(r.lifeline_fd);
                r.lifeline_fd = -1;
                waitpid(r.keeper, &status, 0);
                break;
            }
            usleep(10000);
        }
        r.pid = 0;
        r.keeper = 0;
        close_run_fds(r);
    }
    close(s.wake_fd);
    s.wake_fd = -1;
    s.running = false;
}

std::vector<service_view> supervisor_view(supervisor &s) {
    std::lock_guard<std::mutex> lock(s.m);
    std::vector<service_view> out;
    out.reserve(s.runs.size());
    for (const service_run &r : s.runs) {
        out.push_back({r.cfg.name, r.pid, r.last_pid, r.cfg.vdc, r.cfg.type, r.start_count,
                       r.cfg.uuid, r.failed, r.cfg.memory_limit_kb});
    }
    return out;
}

} // namespace rva
