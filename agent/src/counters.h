// The agent's own counters, which the metrics endpoint reads: requests by opcode and status with
// their latency, connections, remote exchanges per slot, and the exits of managed services by
// kind. Every part of the agent adds to them with one call; nothing here blocks for long.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace rva {

// Upper bounds of the latency histograms, in seconds (the last bucket, +Inf, is implied).
constexpr double LATENCY_BOUNDS[] = {0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005,
                                     0.001,   0.0025,   0.005,   0.01,   0.025,   0.05,
                                     0.1,     0.25,     0.5,     1.0,    2.5,     5.0,
                                     10.0};
constexpr size_t LATENCY_BUCKETS = sizeof LATENCY_BOUNDS / sizeof LATENCY_BOUNDS[0] + 1;

struct latency_histogram {
    std::atomic<uint64_t> bucket[LATENCY_BUCKETS] = {}; // each bucket alone, not cumulative
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> sum_ns{0};
};
void observe(latency_histogram &h, std::chrono::nanoseconds took);

// The request opcodes counted one by one: the two services, the platform's eighteen, and the rest.
enum request_opcode_slot {
    REQ_OP_PROC_INFO,
    REQ_OP_SYS_STATS,
    REQ_OP_PLATFORM_FIRST, // OP_PING ... OP_PLATFORM_LAST, in their order
    REQ_OP_UNKNOWN = REQ_OP_PLATFORM_FIRST + 18,
    REQ_OP_MALFORMED, // no opcode could be read
    REQ_OP_SLOTS
};
// Status 0 and the failure codes 0x40000001 ... 0x40000011 of runview/rv_errors.h, and the rest.
constexpr size_t REQ_STATUS_CODES = 0x11;
constexpr size_t REQ_STATUS_SLOTS = REQ_STATUS_CODES + 2;

enum refusal_reason { REFUSED_LIMIT, REFUSED_CREDENTIALS, REFUSAL_REASONS };

// Remote exchanges with the module of one slot, as the agent's router hook saw them.
struct exchange_figures {
    uint64_t bucket[LATENCY_BUCKETS] = {};
    uint64_t count = 0, sum_ns = 0;
    uint64_t timeouts = 0, refused = 0, other_failures = 0;
};

// The exits of one managed service since the agent started.
struct exit_counts {
    uint64_t exited = 0;      // it called exit (any status)
    uint64_t killed = 0;      // a signal ended it, without a core
    uint64_t core_dumped = 0; // a signal ended it and the kernel dumped core
};

struct agent_counters {
    std::atomic<uint64_t> requests[REQ_OP_SLOTS][REQ_STATUS_SLOTS] = {};
    latency_histogram request_latency;

    std::atomic<int64_t> connections_open{0};
    std::atomic<uint64_t> connections_accepted{0};
    std::atomic<uint64_t> connections_refused[REFUSAL_REASONS] = {};

    std::mutex m; // the two maps below
    std::map<uint32_t, exchange_figures> exchanges; // by slot
    std::map<std::string, exit_counts> exits;       // by service name
};

// One request answered: its opcode (read from the message when it has a header) and the status
// of its reply.
void count_request(agent_counters &c, const uint8_t *request, size_t len, const uint8_t *reply,
                   size_t reply_len, std::chrono::nanoseconds took);
// One remote exchange with slot: rc as the router returned it.
void count_exchange(agent_counters &c, uint32_t slot, int rc, std::chrono::nanoseconds took);
// One exit of a managed service, with its wait status.
void count_exit(agent_counters &c, const std::string &service, int wait_status);

// The labels of the slots above, for the endpoint.
const char *request_opcode_name(size_t slot);
const char *request_status_name(size_t slot);

} // namespace rva
