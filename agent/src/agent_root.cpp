// The composition root: creating, starting and stopping the agent (configuration, store, sampler,
// supervisor) and what it wires between the parts.
#include "agent_impl.h"
#include "files_limit.h"
#include "metrics/metrics.h"
#include "own_files.h"
#include "serve/serve.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rva {
namespace {

// How long a start waits for the services of an agent that died to end (they get SIGKILL as
// it dies; only a process the kernel cannot end at once takes longer).
constexpr auto SERVICES_LOCK_WAIT = std::chrono::seconds(10);

// Why the exit log could not be written for e: its log file, its store, or both.
std::string write_failure(agent &a, const exit_entry &e, bool stored) {
    std::string why;
    if (e.file_error != 0) why = std::string("its log file: ") + std::strerror(e.file_error);
    if (!stored) why += (why.empty() ? "" : "; ") + std::string("the store: ") + store_error(a.sv.db);
    return why;
}

// The exit's event record: its status or signal, and its core when one was kept.
void emit_exit_event(agent &a, const exit_entry &e) {
    std::vector<event_field> f = {{"service", e.name}, {"vdc", std::to_string(e.vdc)}, {"pid", std::to_string(e.pid)}};
    std::string how;
    int priority = PRI_NOTICE;
    if (WIFSIGNALED(e.wait_status)) {
        std::string sig = signal_name(WTERMSIG(e.wait_status));
        f.push_back({"signal", sig});
        how = "killed by " + sig;
        priority = PRI_ERR;
    } else {
        int status = WEXITSTATUS(e.wait_status);
        f.push_back({"status", std::to_string(status)});
        how = "exited with status " + std::to_string(status);
        if (status != 0) priority = PRI_WARNING;
    }
    if (!e.core_path.empty()) {
        f.push_back({"core", e.core_path});
        how += ", core kept";
    }
    f.push_back({"entry", entry_text(e)});
    emit_event(a.ev, EV_SERVICE_EXITED, "service " + e.name + " (pid " + std::to_string(e.pid) + ") " + how, std::move(f),
               priority);
}

// Adds the exit's entry, in memory and in the store under the log's lock, so that a clear
// either sees it in both or in neither; the oldest entries beyond the limit go in the same
// transaction, their files after it. Its log file was written before: an entry never exists
// without the file the supervisor made for it.
// While the state directory cannot be written (its disk full), an exit is still shown, from
// memory, and the limit still holds there; the next write that works catches up: the entries
// shown meanwhile are stored (without the files that could not be written), the ones trimmed
// meanwhile go from the store and their files after. Going into that state and out of it is
// said once each, not once an exit.
void record_exit(agent &a, exit_entry &&e) {
    count_exit(a.ctr, e.name, e.wait_status);
    emit_exit_event(a, e);
    std::vector<exit_entry> remove;
    std::string said;
    size_t trimmed = 0;
    {
        std::lock_guard<std::mutex> lock(a.sv.log.m);
        std::vector<exit_entry> &v = a.sv.log.entries;
        auto at = std::upper_bound(v.begin(), v.end(), e.id,
                                   [](uint64_t id, const exit_entry &x) { return id < x.id; });
        size_t pos = static_cast<size_t>(at - v.begin());
        size_t limit = a.cfg.max_exit_log;
        size_t extra = limit != 0 && v.size() + 1 > limit ? v.size() + 1 - limit : 0;
        if (extra > pos) extra = pos; // only entries older than this one
        trimmed = extra;
        if (a.sv.log.next_id <= e.id) a.sv.log.next_id = e.id + 1;
        std::vector<exit_entry *> add{&e};
        for (size_t i = extra; i < v.size(); ++i) {
            if (!v[i].in_store) add.push_back(&v[i]);
        }
        std::vector<uint64_t> drop;
        for (size_t i = 0; i < extra; ++i) {
            if (v[i].in_store) drop.push_back(v[i].id);
        }
        for (const exit_entry &d : a.sv.log.unstored_drops) drop.push_back(d.id);
        bool stored = store_add_exits(a.sv.db, std::vector<const exit_entry *>(add.begin(), add.end()), drop,
                                      a.sv.log.next_id);
        if (stored) {
            for (exit_entry *x : add) x->in_store = true; // before any entry moves
        }
        for (size_t i = 0; i < extra; ++i) {
            // An entry the store keeps goes from it (and its file from the folder) only with
            // the next write that works.
            if (stored || !v[i].in_store) remove.push_back(std::move(v[i]));
            else a.sv.log.unstored_drops.push_back(std::move(v[i]));
        }
        v.erase(v.begin(), v.begin() + static_cast<long>(extra));
        pos -= extra;
        if (stored) {
            for (exit_entry &d : a.sv.log.unstored_drops) remove.push_back(std::move(d));
            a.sv.log.unstored_drops.clear();
        }
        bool healthy = stored && e.file_error == 0;
        if (!healthy && !a.sv.log.degraded) {
            said = "cannot keep the exit log in " + a.state_dir + " (" + write_failure(a, e, stored) +
                   "): exit-log entry " + entry_text(e) +
                   " and those after it are shown but kept only in memory until it can be written again";
        } else if (healthy && a.sv.log.degraded) {
            said = "the exit log is kept in " + a.state_dir + " again from exit-log entry " + entry_text(e) +
                   "; " + std::to_string(add.size() - 1) +
                   " entries shown meanwhile are stored now, without the log files that could not be written";
        }
        a.sv.log.degraded = !healthy;
        v.insert(v.begin() + static_cast<long>(pos), std::move(e));
    }
    if (!said.empty()) {
        log_line(a, "%s", said.c_str());
        bool full = a.sv.log.degraded;
        emit_event(a.ev, full ? EV_DISK_FULL : EV_DISK_RECOVERED, said, {{"path", a.state_dir}});
    }
    if (trimmed != 0) emit_trimmed(a.ev, EV_EXIT_LOG_TRIMMED, trimmed, {"limit", std::to_string(a.cfg.max_exit_log)});
    for (const exit_entry &d : remove) remove_log_file(a.sv.log.folder, d);
}

bool open_state(agent &a, std::string &err) {
    // The lock comes first: a second agent on this state directory must start nothing.
    a.state_lock = open_state_dir(a.state_dir, a.cfg, err);
    if (a.state_lock < 0) return false;
    if (!open_log_folder(a.state_dir, a.cfg.has_admin_gid, a.cfg.admin_gid, a.sv.log.folder, err)) return false;
    if (!store_open(a.sv.db, a.state_dir + "/rvagent.db", err)) {
        close_log_folder(a.sv.log.folder);
        return false;
    }
    uint64_t next_id = 0;
    std::vector<exit_entry> kept = store_load_exits(a.sv.db, &next_id);
    uint64_t max_id = 0;
    for (exit_entry &e : kept) {
        e.path = trusted_log_path(a.sv.log.folder, e, e.path);
        max_id = std::max(max_id, e.id);
    }
    remove_orphan_log_files(a.sv.log.folder, kept, &max_id);
    {
        std::lock_guard<std::mutex> lock(a.sv.log.m);
        a.sv.log.entries = std::move(kept);
        a.sv.log.next_id = std::max<uint64_t>({next_id, max_id + 1, 1});
    }
    // The minute and hour the last run was collecting go on, or are finished now, by the clock.
    std::vector<history_point> finished =
        sampler_restore(a.proc.smp, store_load_history(a.sv.db, static_cast<int64_t>(std::time(nullptr))),
                        store_load_open(a.sv.db));
    for (const history_point &p : finished) store_add_history(a.sv.db, p);
    events_restore(a.ev);
    a.proc.smp.on_history = [&a](const history_point &p) { store_add_history(a.sv.db, p); };
    a.proc.smp.on_open = [&a](const std::vector<open_period> &open) { store_save_open(a.sv.db, open); };
    return true;
}

} // namespace

// The parts below the agent are handed what they use of the others, not the agent.
agent::agent() {
    proc.sup.view = [this] { return supervisor_view(sv.sup); };
    ev.log = [this](const std::string &line) { log_line(*this, "%s", line.c_str()); };
}

agent *agent_create(const std::string &config_path, std::string &err) {
    auto *a = new (std::nothrow) agent;
    if (a == nullptr) {
        err = "out of memory";
        return nullptr;
    }
    if (!load_config(config_path, a->cfg, err)) {
        delete a;
        return nullptr;
    }
    a->config_path = config_path;
    a->state_dir = a->cfg.state_dir.empty() ? default_state_dir() : a->cfg.state_dir;
    a->persist = a->state_dir != "-";
    a->proc.snapstore.budget_bytes = static_cast<size_t>(a->cfg.listing_memory_mb) << 20;
    a->proc.snapstore.budget_per_uid_bytes = static_cast<size_t>(a->cfg.listing_memory_per_uid_mb) << 20;
    return a;
}

agent *agent_create_embedded(std::string &err) {
    auto *a = new (std::nothrow) agent;
    if (a == nullptr) {
        err = "out of memory";
        return nullptr;
    }
    a->embedded = true;
    a->persist = false;
    a->state_dir = "-";
    return a;
}

void agent_set_state_dir(agent *a, const std::string &dir) {
    if (a == nullptr || a->embedded || dir.empty()) return;
    a->state_dir = dir;
    a->persist = dir != "-";
}

std::string agent_socket_path(const agent *a) { return a != nullptr ? a->cfg.socket_path : ""; }

bool agent_start(agent *a, std::string &err) {
    if (a == nullptr) {
        err = "no agent";
        return false;
    }
    std::lock_guard<std::mutex> lock(a->start_m);
    if (a->started) return true;
    if (!a->persist && !a->cfg.services.empty()) {
        err = "managed services need a state directory";
        return false;
    }
    if (a->persist && !open_state(*a, err)) return false;
    files_limit_raise();
    if (!a->cfg.services.empty()) {
        a->sv.sup.log = [a](const std::string &line) { log_line(*a, "%s", line.c_str()); };
        a->sv.sup.next_id = [a] {
            std::lock_guard<std::mutex> l(a->sv.log.m);
            return a->sv.log.next_id++;
        };
        a->sv.sup.on_exit = [a](exit_entry &&e) { record_exit(*a, std::move(e)); };
        a->sv.sup.event = [a](event_kind k, const std::string &message, std::vector<event_field> fields) {
            emit_event(a->ev, k, message, std::move(fields));
        };
        a->sv.sup.cores_trimmed = [a](unsigned removed) {
            emit_trimmed(a->ev, EV_CORES_TRIMMED, removed, {"budget_mb", std::to_string(a->cfg.core_budget_mb)});
        };
        a->sv.sup.folder = &a->sv.log.folder;
        a->sv.sup.reap_orphans = !a->embedded; // a shell's children are its commands, not orphans
        // Services of an agent that died end with it (their keepers see it go), but may take a
        // moment: none starts here until the last of them has.
        bool waited = false;
        std::string why;
        auto since = steady::now();
        a->services_lock = take_services_lock(a->state_dir, SERVICES_LOCK_WAIT, waited, why);
        if (a->services_lock < 0) log_line(*a, "starting the services anyway: %s", why.c_str());
        else if (waited) {
            log_line(*a, "waited %lld ms for the services of an agent that is gone to end",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - since).count()));
        }
        if (!supervisor_start(a->sv.sup, a->cfg, a->state_dir, a->services_lock, err)) {
            store_close(a->sv.db);
            close_log_folder(a->sv.log.folder);
            return false;
        }
    }
    sampler_start(a->proc.smp);
    a->started_at = static_cast<int64_t>(std::time(nullptr));
    a->started_mono = steady::now();
    a->started = true;
    return true;
}

void agent_stop(agent *a) {
    if (a == nullptr) return;
    a->serving.store(false);
    std::lock_guard<std::mutex> lock(a->start_m);
    // Through the endpoint's own stop, so that a program that never starts it (the shell's
    // agent) does not link the HTTP server and its TLS libraries.
    if (a->metrics_stopper != nullptr) a->metrics_stopper(*a);
    if (!a->started) return;
    supervisor_stop(a->sv.sup);
    // After the services: their last exits are sent and stored.
    if (a->ev.stopper != nullptr) a->ev.stopper(a->ev);
    sampler_stop(a->proc.smp);
    // A clean stop loses no second of the open minute and hour.
    if (a->persist) store_save_open(a->sv.db, sampler_open_periods(a->proc.smp));
    readers_stop(a->proc.readers);
    a->started = false;
}

void agent_destroy(agent *a) {
    if (a == nullptr) return;
    agent_stop(a);
    readers_stop(a->proc.readers); // a listing may have read /proc without the agent started
    uint64_t next_id;
    {
        std::lock_guard<std::mutex> lock(a->sv.log.m);
        next_id = a->sv.log.next_id;
    }
    if (a->persist) store_settle_next_id(a->sv.db, next_id);
    store_close(a->sv.db);
    close_log_folder(a->sv.log.folder);
    agent_unlisten(*a);
    if (a->services_lock >= 0) close(a->services_lock);
    if (a->state_lock >= 0) close(a->state_lock);
    delete a;
}

void agent_set_router(agent *a, route_fn fn, void *user) {
    if (a == nullptr) return;
    std::lock_guard<std::mutex> lock(a->hooks.m);
    a->hooks.route = fn;
    a->hooks.route_user = user;
}

void agent_set_directory(agent *a, directory_fn fn, void *user, uint32_t slot_count, int vchassis) {
    if (a == nullptr) return;
    std::lock_guard<std::mutex> lock(a->hooks.m);
    a->hooks.directory = fn;
    a->hooks.directory_user = user;
    a->hooks.slot_count = slot_count;
    a->hooks.vchassis = vchassis;
}

void agent_set_role(agent *a, role_fn fn, void *user) {
    if (a == nullptr) return;
    std::lock_guard<std::mutex> lock(a->hooks.m);
    a->hooks.role = fn;
    a->hooks.role_user = user;
}

void agent_refusal_event(agent *a, const std::string &address, const std::string &reason) {
    if (a != nullptr) emit_refusal(a->ev, {"address", address}, reason);
}

void agent_chassis_event(agent *a, chassis_event what, uint32_t slot, const std::string &reason) {
    if (a == nullptr) return;
    std::string s = std::to_string(slot);
    switch (what) {
    case CHASSIS_MODULE_LOST:
        emit_event(a->ev, EV_MODULE_LOST, "module " + s + " lost: " + reason, {{"slot", s}, {"reason", reason}});
        break;
    case CHASSIS_MODULE_BACK:
        emit_event(a->ev, EV_MODULE_BACK, "module " + s + " back", {{"slot", s}, {"reason", reason}});
        break;
    case CHASSIS_NOW_ACTIVE:
    case CHASSIS_NOW_STANDBY: {
        std::string role = what == CHASSIS_NOW_ACTIVE ? "active" : "standby";
        emit_event(a->ev, EV_ROLE_CHANGED, "now the " + role + " supervisor (slot " + s + "): " + reason,
                   {{"slot", s}, {"role", role}, {"reason", reason}});
        break;
    }
    }
}

} // namespace rva
