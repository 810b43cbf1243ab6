// The platform's own requests: role, VDCs, service lookups, memory usage, the chassis and the
// CPU history.
#include "services.h"
#include "proc/proc.h"

#include <runview/platform.h>
#include <runview/records.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <cstring>
#include <unistd.h>
#include <unordered_map>

namespace rva {
namespace {

// Answers the platform's opcodes, mostly with bare big-endian words built by put_words or
// append_be32. handle_platform selects the method; opcodes that take a single word read it through
// one_word and share one bad-request exit, and an unknown opcode is passed on to handle_agent_ops.
// Pid lookups ask the supervisor's view first and, for names, then a cached scan of /proc guarded
// by names_m. The directory hook and the chassis values are read under hooks_m.
void put_words(std::vector<uint8_t> &out, std::initializer_list<uint32_t> words) {
    out.clear();
    for (uint32_t w : words) rvw::append_be32(out, w);
}

// Takes a body of exactly four bytes; on any other length v keeps its old value.
bool one_word(const uint8_t *body, size_t len, uint32_t &v) {
    if (len != 4) return false;
    v = rvw::get_be32(body);
    return true;
}

// The lowest pid of a running host process by that name (its comm). One scan of /proc serves
// the lookups of a second, so a table of names costs one scan, not one per name; it keeps every
// pid of each name, since the first may end before it is asked for while a second copy of the
// program runs on. A name whose processes have all ended since is looked up in a new scan.
int32_t host_pid_by_name(agent &a, const std::string &name) {
    // Held through the scan and the checks after it, so lookups arriving together wait and then
    // share one scan instead of each rebuilding the map.
    std::lock_guard<std::mutex> lock(a.names_m);
    auto scan = [&a](steady::time_point at) {
        a.names.clear();
        std::vector<pid_t> pids;
        list_pids(pids);
        for (pid_t pid : pids) {
            proc_stat st;
            // A process that ends between the listing and this read is simply left out.
            if (read_proc_stat(pid, st)) a.names[st.comm].push_back(pid); // ascending, as listed
        }
        // The stamp is the time taken before the scan began, so the scan's own duration counts
        // towards its age.
        a.names_at = at;
    };
    steady::time_point now = steady::now();
    bool fresh = now - a.names_at <= std::chrono::seconds(1);
    if (!fresh) scan(now);
    for (;;) {
        auto it = a.names.find(name);
        // A name missing from the map gets -1 without a new scan, even when the map is up to a
        // second old, so a program started since then may not be found yet.
        if (it == a.names.end()) return -1;
        for (pid_t pid : it->second) {
            proc_stat st;
            // The pid is read again because the process may have ended, or its number may now
            // belong to another program.
            if (read_proc_stat(pid, st) && name == st.comm) return pid;
        }
        // The loop runs at most twice. If the cached pids 100 and 200 have both ended and the
        // program now runs as 300, the first pass finds neither, the rescan lists 300, and the
        // second pass returns it; had that failed too, fresh is now false and -1 ends it.
        if (!fresh) return -1;
        scan(now);
        fresh = false;
    }
}

uint32_t service_pid(agent &a, const uint8_t *body, size_t len, std::vector<uint8_t> &out) {
    if (len == 0 || len > 255) return RVE_BAD_REQUEST;
    std::string name(reinterpret_cast<const char *>(body), strnlen(reinterpret_cast<const char *>(body), len));
    for (const service_view &s : supervisor_view(a.sv.sup)) {
        if (s.name == name) {
            put_words(out, {static_cast<uint32_t>(s.pid != 0 ? s.pid : -1)});
            return 0;
        }
    }
    put_words(out, {static_cast<uint32_t>(host_pid_by_name(a, name))});
    return 0;
}

uint32_t uuid_pid(agent &a, uint32_t uuid, std::vector<uint8_t> &out) {
    int32_t pid = -1;
    for (const service_view &s : supervisor_view(a.sv.sup)) {
        if (s.uuid >= 0 && static_cast<uint32_t>(s.uuid) == uuid && s.pid != 0) pid = s.pid;
    }
    put_words(out, {static_cast<uint32_t>(pid)});
    return 0;
}

uint32_t mem_usage(agent &a, uint32_t pid, std::vector<uint8_t> &out) {
    char name[rvw::MEM_USAGE_NAME] = {};
    uint64_t virt = 0, pss = 0, rss = 0;
    bool pss_read = true;
    int rollup_errno = 0;
    if (static_cast<int32_t>(pid) <= 0 ||
        !read_mem_usage(static_cast<pid_t>(pid), name, sizeof name, virt, pss, rss, pss_read, rollup_errno))
        return RVE_NOT_FOUND;
    for (const service_view &s : supervisor_view(a.sv.sup)) {
        if (s.pid == static_cast<pid_t>(pid)) {
            std::memset(name, 0, sizeof name);
            std::memcpy(name, s.name.data(), std::min(s.name.size(), sizeof name - 1));
        }
    }
    auto kb32 = [](uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); };
    out.assign(name, name + sizeof name);
    rvw::append_be32(out, kb32(virt));
    rvw::append_be32(out, kb32(pss));
    rvw::append_be32(out, kb32(rss));
    uint32_t flags = 0;
    if (!pss_read) {
        flags = rvw::MEM_USAGE_PHYSICAL_IS_RSS | (geteuid() != 0 ? rvw::MEM_USAGE_AGENT_NOT_ROOT : 0) |
                (static_cast<uint32_t>(rollup_errno) & rvw::MEM_USAGE_ERRNO_MASK) << rvw::MEM_USAGE_ERRNO_SHIFT;
    }
    rvw::append_be32(out, flags);
    return 0;
}

uint32_t directory(agent &a, const uint8_t *body, size_t len, std::vector<uint8_t> &out) {
    uint32_t count = 0;
    if (!one_word(body, len, count) || count > 255) return RVE_BAD_REQUEST;
    out.assign(static_cast<size_t>(count) * MODULE_ENTRY_SIZE, 0);
    directory_fn fn;
    void *user;
    {
        std::lock_guard<std::mutex> lock(a.hooks.m);
        fn = a.hooks.directory;
        user = a.hooks.directory_user;
    }
    if (fn != nullptr) {
        int rc = fn(user, out.data(), count);
        if (rc != 0) out.clear();
        return static_cast<uint32_t>(rc);
    }
    // This host alone: a supervisor in its slot, present.
    uint32_t slot = a.cfg.slot;
    if (slot >= 1 && slot <= count) {
        module_entry e{};
        e.mod_type = 1; // a supervisor
        e.mod_present = 1;
        e.mod_status = MODULE_ONLINE;
        std::memcpy(out.data() + (slot - 1) * MODULE_ENTRY_SIZE, &e, sizeof e);
    }
    return 0;
}

uint32_t history(agent &a, std::vector<uint8_t> &out) {
    cpu_history h = sampler_history(a.proc.smp);
    out.clear();
    out.reserve(rvw::CPU_HISTORY_WORDS * 4);
    for (int32_t v : h.sec) rvw::append_be32(out, static_cast<uint32_t>(v));
    for (int32_t v : h.min_avg) rvw::append_be32(out, static_cast<uint32_t>(v));
    for (int32_t v : h.min_max) rvw::append_be32(out, static_cast<uint32_t>(v));
    for (int32_t v : h.hour_avg) rvw::append_be32(out, static_cast<uint32_t>(v));
    for (int32_t v : h.hour_max) rvw::append_be32(out, static_cast<uint32_t>(v));
    return 0;
}

} // namespace

bool handle_platform(agent &a, uint32_t opcode, const uint8_t *body, size_t len,
                     const caller_info &from, uint32_t &status, std::vector<uint8_t> &out) {
    uint32_t v = 0;
    switch (opcode) {
    case rvw::OP_PING:
        status = 0;
        return true;
    case rvw::OP_ROLE: {
        // A module, the active supervisor or the standby, as the chassis says.
        uint32_t on_sup, sup_state;
        agent_role_now(a, on_sup, sup_state);
        put_words(out, {on_sup, sup_state, a.cfg.slot});
        status = 0;
        return true;
    }
    case rvw::OP_VDC_INFO:
        if (!one_word(body, len, v)) break;
        put_words(out, {vdc_exists(a.cfg, v) ? 1u : 0u, max_vdc(a.cfg)});
        status = 0;
        return true;
    case rvw::OP_UUID_PID:
        if (!one_word(body, len, v)) break;
        status = uuid_pid(a, v, out);
        return true;
    case rvw::OP_SERVICE_PID:
        status = service_pid(a, body, len, out);
        return true;
    case rvw::OP_MEM_USAGE:
        if (!one_word(body, len, v)) break;
        status = mem_usage(a, v, out);
        return true;
    case rvw::OP_MAX_SLOT: {
        std::lock_guard<std::mutex> lock(a.hooks.m);
        uint32_t slots = a.hooks.directory != nullptr ? a.hooks.slot_count : a.cfg.slot;
        put_words(out, {slots});
        status = 0;
        return true;
    }
    case rvw::OP_DIRECTORY:
        status = directory(a, body, len, out);
        return true;
    case rvw::OP_VCHASSIS: {
        std::lock_guard<std::mutex> lock(a.hooks.m);
        put_words(out, {a.hooks.vchassis != 0 ? 1u : 0u});
        status = 0;
        return true;
    }
    case rvw::OP_CPU_HISTORY:
        status = history(a, out);
        return true;
    default:
        return handle_agent_ops(a, opcode, body, len, from, status, out);
    }
    status = RVE_BAD_REQUEST;
    out.clear();
    return true;
}

} // namespace rva
