// The agent-side targets' agent.
#include "fuzz_agent.h"

#include "byte_stream.h"

#include <unistd.h>

namespace fz {
namespace {

// Managed services in every state an operator may see, under a supervisor that is not running:
// the listings show them and a control gets as far as the permission and the name, but nothing
// is started or signalled.
void add_services(rva::agent &a) {
    struct made {
        const char *name;
        rva::restart_policy restart;
        pid_t pid;
        bool waiting, stopped, failed, has_exit;
    };
    const made all[] = {
        {"bgpd", rva::RESTART_ALWAYS, getpid(), false, false, false, false},
        {"ospfd", rva::RESTART_ON_FAILURE, 0, true, false, false, true},
        {"snmpd", rva::RESTART_NEVER, 0, false, true, false, true},
        {"a-service-name-of-forty-seven-characters-long-x", rva::RESTART_ON_FAILURE, 0, false, false, true, true},
    };
    uint32_t n = 0;
    for (const made &m : all) {
        rva::service_config c;
        c.name = m.name;
        c.argv = {"/bin/true"};
        c.vdc = n % 2 == 0 ? 1 : 2;
        c.uuid = n == 0 ? 3 : -1;
        c.restart = m.restart;
        c.max_restarts = n;
        a.cfg.services.push_back(c);
        rva::service_run r;
        r.cfg = c;
        r.pid = m.pid;
        r.last_pid = m.pid != 0 ? m.pid : 100 + static_cast<pid_t>(n);
        r.start_count = n + 1;
        r.started_at = 1700000000;
        r.started_mono = rva::steady::now();
        r.waiting = m.waiting;
        r.restart_at = rva::steady::now() + std::chrono::hours(1);
        r.stopped = m.stopped;
        r.failed = m.failed;
        r.has_exit = m.has_exit;
        r.exit_by_request = m.stopped;
        r.exit_pid = r.last_pid;
        r.exit_status = static_cast<int>(n) << 8 | (n == 3 ? 0x8B : 0);
        r.exit_time = 1700000100;
        a.sv.sup.runs.push_back(r);
        ++n;
    }
}

} // namespace

// Each call builds a separate agent that is not freed here, so the caller holds the pointer.
rva::agent *make_agent() {
    std::string err;
    rva::agent *a = rva::agent_create_embedded(err);
    if (a == nullptr) fail("cannot create the agent");
    a->cfg.vdcs = {{2, "two"}, {7, "seven"}};
    a->cfg.has_admin_gid = true;
    a->cfg.admin_gid = ADMIN_GID;
    add_services(*a);
    return a;
}

void fill_exit_log(rva::agent &a) {
    std::lock_guard<std::mutex> lock(a.sv.log.m);
    a.sv.log.entries.clear();
    const char *names[] = {"alpha", "beta", "a-service-name-long-enough-to-fill-the-entry-text", "gamma"};
    for (uint64_t i = 0; i < 6; ++i) {
        rva::exit_entry e;
        e.id = i * 7 + 1;
        e.pid = static_cast<int32_t>(100 + i % 3);
        e.time = 1700000000 + static_cast<int64_t>(i);
        e.vdc = i % 2 == 0 ? 1 : 2;
        e.wait_status = static_cast<int32_t>(i << 8);
        e.normal = i % 2 == 0;
        e.stack = i == 3;
        e.core = i == 4;
        e.name = names[i % 4];
        e.path = i == 5 ? std::string(300, 'p') : "";
        a.sv.log.entries.push_back(e);
    }
    a.sv.log.next_id = 100;
}

size_t exit_log_size(rva::agent &a) {
    std::lock_guard<std::mutex> lock(a.sv.log.m);
    return a.sv.log.entries.size();
}

} // namespace fz
