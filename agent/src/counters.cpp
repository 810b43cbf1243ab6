// Adding to the agent's counters, and the names of their slots.
#include "counters.h"

#include <runview/records.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <sys/wait.h>

namespace rva {
namespace {

static_assert(rvw::OP_PLATFORM_LAST - rvw::OP_PING + 1 == REQ_OP_UNKNOWN - REQ_OP_PLATFORM_FIRST,
              "a slot for every platform opcode");
static_assert(RVE_PEER_CLOSED - (RVE_NO_AGENT - 1) == REQ_STATUS_CODES, "a slot for every code");

size_t bucket_of(std::chrono::nanoseconds took) {
    double s = std::chrono::duration<double>(took).count();
    size_t i = 0;
    while (i < LATENCY_BUCKETS - 1 && s > LATENCY_BOUNDS[i]) ++i;
    return i;
}

size_t opcode_slot(const uint8_t *request, size_t len) {
    if (request == nullptr || len < rvw::REQ_HEADER_SIZE) return REQ_OP_MALFORMED;
    uint32_t op = get_be32(request + offsetof(rvw::req_header, opcode));
    if (op == OPCODE_PROC_INFO) return REQ_OP_PROC_INFO;
    if (op == OPCODE_SYS_STATS) return REQ_OP_SYS_STATS;
    if (op >= rvw::OP_PING && op <= rvw::OP_PLATFORM_LAST) return REQ_OP_PLATFORM_FIRST + (op - rvw::OP_PING);
    return REQ_OP_UNKNOWN;
}

size_t status_slot(uint32_t status) {
    if (status == 0) return 0;
    uint32_t base = RVE_NO_AGENT - 1;
    if (status > base && status - base <= REQ_STATUS_CODES) return status - base;
    return REQ_STATUS_SLOTS - 1;
}

} // namespace

void observe(latency_histogram &h, std::chrono::nanoseconds took) {
    h.bucket[bucket_of(took)].fetch_add(1, std::memory_order_relaxed);
    h.sum_ns.fetch_add(static_cast<uint64_t>(took.count()), std::memory_order_relaxed);
    h.count.fetch_add(1, std::memory_order_relaxed);
}

void count_request(agent_counters &c, const uint8_t *request, size_t len, const uint8_t *reply,
                   size_t reply_len, std::chrono::nanoseconds took) {
    uint32_t status = reply != nullptr && reply_len >= 4 ? get_be32(reply) : RVE_UNAVAILABLE;
    c.requests[opcode_slot(request, len)][status_slot(status)].fetch_add(1, std::memory_order_relaxed);
    observe(c.request_latency, took);
}

void count_exchange(agent_counters &c, uint32_t slot, int rc, std::chrono::nanoseconds took) {
    std::lock_guard<std::mutex> lock(c.m);
    exchange_figures &f = c.exchanges[slot];
    ++f.bucket[bucket_of(took)];
    ++f.count;
    f.sum_ns += static_cast<uint64_t>(took.count());
    if (rc == RVE_MODULE_TIMEOUT) ++f.timeouts;
    else if (rc == RVE_MODULE_REFUSED) ++f.refused;
    else if (rc != 0) ++f.other_failures;
}

void count_exit(agent_counters &c, const std::string &service, int wait_status) {
    std::lock_guard<std::mutex> lock(c.m);
    exit_counts &e = c.exits[service];
    if (WIFSIGNALED(wait_status) && WCOREDUMP(wait_status)) ++e.core_dumped;
    else if (WIFSIGNALED(wait_status)) ++e.killed;
    else ++e.exited;
}

const char *request_opcode_name(size_t slot) {
    static const char *const names[REQ_OP_SLOTS] = {
        "proc_info", "sys_stats", "ping",    "role",     "vdc_info",    "uuid_pid", "service_pid",
        "mem_usage", "max_slot",  "directory", "vchassis", "cpu_history", "services", "service_control",
        "agent_info", "cores",    "exit_log", "events",   "events_clear", "support_config", "unknown",  "malformed"};
    return slot < REQ_OP_SLOTS ? names[slot] : "unknown";
}

const char *request_status_name(size_t slot) {
    static const char *const names[REQ_STATUS_SLOTS] = {
        "ok",           "no_agent",      "timeout",        "bad_queue",      "bad_message",
        "not_permitted", "unknown_opcode", "bad_request",   "no_such_node",   "slot_empty",
        "module_timeout", "module_refused", "no_memory",    "too_large",      "io",
        "not_found",    "unavailable",   "peer_closed",    "other"};
    return slot < REQ_STATUS_SLOTS ? names[slot] : "other";
}

} // namespace rva
