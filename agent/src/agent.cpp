// Creating, starting and stopping the agent (configuration, store, sampler, supervisor), and its
// log lines.
#include "agent_impl.h"
#include "own_files.h"
#include "serve/serve.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace rva {
namespace {

// Drops the oldest entries beyond the limit, with their files. Called with the log locked.
std::vector<uint64_t> trim_log(agent &a) {
    std::vector<uint64_t> ids;
    size_t limit = a.cfg.max_exit_log;
    if (limit == 0 || a.log.entries.size() <= limit) return ids;
    size_t extra = a.log.entries.size() - limit;
    for (size_t i = 0; i < extra; ++i) {
        ids.push_back(a.log.entries[i].id);
        unlink(a.log.entries[i].path.c_str());
    }
    a.log.entries.erase(a.log.entries.begin(), a.log.entries.begin() + static_cast<long>(extra));
    return ids;
}

void record_exit(agent &a, exit_entry &&e) {
    std::vector<uint64_t> dropped;
    exit_entry kept = e;
    {
        std::lock_guard<std::mutex> lock(a.log.m);
        a.log.entries.push_back(std::move(e));
        dropped = trim_log(a);
    }
    if (!store_add_exit(a.db, kept)) log_line(a, "could not keep exit-log entry %llu", static_cast<unsigned long long>(kept.id));
    store_remove_exits(a.db, dropped);
}

bool open_state(agent &a, std::string &err) {
    // The lock comes first: a second agent on this state directory must start nothing.
    a.state_lock = open_state_dir(a.state_dir, a.cfg, err);
    if (a.state_lock < 0) return false;
    if (!store_open(a.db, a.state_dir + "/rvagent.db", err)) return false;
    std::vector<exit_entry> kept = store_load_exits(a.db);
    {
        std::lock_guard<std::mutex> lock(a.log.m);
        a.log.entries = std::move(kept);
        a.log.next_id = a.log.entries.empty() ? 1 : a.log.entries.back().id + 1;
    }
    sampler_restore(a.smp, store_load_history(a.db));
    a.smp.on_history = [&a](const history_point &p) { store_add_history(a.db, p); };
    return true;
}

} // namespace

void log_line(const agent &a, const char *format, ...) {
    if (a.embedded) return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    char stamp[32];
    time_t now = std::time(nullptr);
    tm parts{};
    localtime_r(&now, &parts);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
    std::fprintf(stderr, "%s rvagent[%d]: %s\n", stamp, static_cast<int>(getpid()), text);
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
    a->state_dir = a->cfg.state_dir.empty() ? default_state_dir() : a->cfg.state_dir;
    a->persist = a->state_dir != "-";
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
    if (!a->cfg.services.empty()) {
        a->sup.log = [a](const std::string &line) { log_line(*a, "%s", line.c_str()); };
        a->sup.next_id = [a] {
            std::lock_guard<std::mutex> l(a->log.m);
            return a->log.next_id++;
        };
        a->sup.on_exit = [a](exit_entry &&e) { record_exit(*a, std::move(e)); };
        if (!supervisor_start(a->sup, a->cfg, a->state_dir, err)) {
            store_close(a->db);
            return false;
        }
    }
    sampler_start(a->smp);
    a->started = true;
    return true;
}

void agent_stop(agent *a) {
    if (a == nullptr) return;
    a->serving.store(false);
    std::lock_guard<std::mutex> lock(a->start_m);
    if (!a->started) return;
    supervisor_stop(a->sup);
    sampler_stop(a->smp);
    a->started = false;
}

void agent_destroy(agent *a) {
    if (a == nullptr) return;
    agent_stop(a);
    store_close(a->db);
    agent_unlisten(*a);
    if (a->state_lock >= 0) close(a->state_lock);
    delete a;
}

void agent_set_router(agent *a, route_fn fn, void *user) {
    if (a == nullptr) return;
    std::lock_guard<std::mutex> lock(a->hooks_m);
    a->route = fn;
    a->route_user = user;
}

void agent_set_directory(agent *a, directory_fn fn, void *user, uint32_t slot_count, int vchassis) {
    if (a == nullptr) return;
    std::lock_guard<std::mutex> lock(a->hooks_m);
    a->directory = fn;
    a->directory_user = user;
    a->slot_count = slot_count;
    a->vchassis = vchassis;
}

} // namespace rva
