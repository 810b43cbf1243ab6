// The agent-side targets' agent.
#include "fuzz_agent.h"

#include "byte_stream.h"

namespace fz {

rva::agent *make_agent() {
    std::string err;
    rva::agent *a = rva::agent_create_embedded(err);
    if (a == nullptr) fail("cannot create the agent");
    a->cfg.vdcs = {{2, "two"}, {7, "seven"}};
    a->cfg.has_admin_gid = true;
    a->cfg.admin_gid = ADMIN_GID;
    return a;
}

void fill_exit_log(rva::agent &a) {
    std::lock_guard<std::mutex> lock(a.log.m);
    a.log.entries.clear();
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
        a.log.entries.push_back(e);
    }
    a.log.next_id = 100;
}

size_t exit_log_size(rva::agent &a) {
    std::lock_guard<std::mutex> lock(a.log.m);
    return a.log.entries.size();
}

} // namespace fz
