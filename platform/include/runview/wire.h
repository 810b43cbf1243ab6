// The messages between the platform client and an agent, and between agents: one request
// message (header + body) answered by one reply message (header + body). Every integer of a
// header is in network byte order. Not part of the library's ABI.
#pragma once

#include <runview/records.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace rvw {

constexpr uint32_t WIRE_VERSION = 1;
// No message, request or reply, is longer than this; it stays below the default socket buffer,
// so one SOCK_SEQPACKET message always fits.
constexpr size_t WIRE_MAX_MESSAGE = 65536;

// The request header, 24 bytes.
struct req_header {
    uint32_t version;
    uint32_t opcode;
    uint32_t req_kind;
    uint32_t caller;   // the caller's tag (the last argument of the exchange)
    uint32_t node;     // NODE_LOCAL or a module node address
    uint32_t body_len; // bytes that follow the header
};
static_assert(sizeof(req_header) == 24);
static_assert(offsetof(req_header, opcode) == 4);
static_assert(offsetof(req_header, req_kind) == 8);
static_assert(offsetof(req_header, caller) == 12);
static_assert(offsetof(req_header, node) == 16);
static_assert(offsetof(req_header, body_len) == 20);

// The reply header, 8 bytes.
struct rep_header {
    uint32_t status; // 0, or a failure code of runview/rv_errors.h
    uint32_t length; // bytes that follow the header
};
static_assert(sizeof(rep_header) == 8);
static_assert(offsetof(rep_header, length) == 4);

constexpr size_t REQ_HEADER_SIZE = sizeof(req_header);
constexpr size_t REP_HEADER_SIZE = sizeof(rep_header);
constexpr size_t WIRE_MAX_REQ_BODY = WIRE_MAX_MESSAGE - REQ_HEADER_SIZE;
constexpr size_t WIRE_MAX_REP_BODY = WIRE_MAX_MESSAGE - REP_HEADER_SIZE;

// The platform's own opcodes, beside the services' OPCODE_PROC_INFO and OPCODE_SYS_STATS
// (runview/records.h).
enum platform_opcode : uint32_t {
    OP_PING = 0x52560001,         // empty body; answers empty
    OP_ROLE = 0x52560002,         // answers on_sup, sup_state, slot
    OP_VDC_INFO = 0x52560003,     // body: vdc; answers created (0/1), max vdc
    OP_UUID_PID = 0x52560004,     // body: uuid; answers pid (signed)
    OP_SERVICE_PID = 0x52560005,  // body: name text; answers pid (signed)
    OP_MEM_USAGE = 0x52560006,    // body: pid; answers name[256], virtual, physical, rss (KiB), flags
    OP_MAX_SLOT = 0x52560007,     // answers slot count
    OP_DIRECTORY = 0x52560008,    // body: count; answers count 16-byte entries
    OP_VCHASSIS = 0x52560009,     // answers the vchassis flag
    OP_CPU_HISTORY = 0x5256000A,  // answers 60+60+60+72+72 signed words
    // The shell's own questions, beside the library's: the managed services and the agent.
    OP_SERVICES = 0x5256000B,        // body: first index; answers total, then service_rec's
    OP_SERVICE_CONTROL = 0x5256000C, // body: service_control_req; answers service_control_rep
    OP_AGENT_INFO = 0x5256000D,      // empty body; answers agent_info_rec
    OP_CORES = 0x5256000E,           // body: first index; answers total, then core_rec's
    OP_EXIT_LOG = 0x5256000F,        // body: exit_log_req; answers total, then exit_rec's
};
constexpr uint32_t OP_PLATFORM_LAST = OP_EXIT_LOG;

// Batched paging of the process listings (info types 0, 2, 3, 4), a request kind of
// OPCODE_PROC_INFO beside the library's REQ_GET, REQ_GETNEXT and REQ_CLEAR. The library keeps its
// one-record cursor protocol (one cmi_req_resp a record); the platform client asks REQ_GETBATCH
// in place of a listing's REQ_GETNEXT and answers the following GETNEXTs of the same cursor from
// the rows it got. Anything that pages a listing for someone else (a router, a supervisor paging
// a module's listing locally) may use it the same way.
//   request: the 80-byte sysmgr_info_req of a GETNEXT. cursor_a 0 and cursor_b 0: a new listing
//     (the agent reads /proc for it); cursor_a 0 and a pid in cursor_b: a new listing of the
//     processes after that pid (not for INFO_CPU_SORTED: RVE_EXPIRED); cursor_a a listing's
//     cursor_key and cursor_b the pid of its last row received: the rows after that row, from
//     the same snapshot (the agent finds the row by pid, so a batch may be asked again).
//   reply: batch_head, then count proc_info_recs in network byte order, each carrying its
//     listing's cursor_key; at most BATCH_MAX_ROWS, and at least one unless BATCH_END is set.
//     BATCH_END: the listing ends with these rows (a listing that fits one reply keeps no
//     snapshot; a longer one's rows are dropped then, its name kept until asked once more, which
//     answers an empty batch with BATCH_END).
//   status: RVE_BAD_REQUEST from an agent that knows no batches (page it a row at a time);
//     RVE_EXPIRED when a listing by share lost its snapshot (its connection closed, idle for
//     60 s, or over the snapshots' memory budget); a listing by pid that lost its snapshot goes
//     on after cursor_b in a new one. A snapshot belongs to its connection: every batch of a
//     listing goes on the same connection (to the same module).
constexpr uint32_t REQ_GETBATCH = 0x52560100;

struct batch_head {
    uint32_t count;
    uint32_t flags;
};
static_assert(sizeof(batch_head) == 8);
static_assert(offsetof(batch_head, flags) == 4);
constexpr size_t BATCH_HEAD_SIZE = sizeof(batch_head);
constexpr uint32_t BATCH_END = 1;
constexpr size_t BATCH_MAX_ROWS = (WIRE_MAX_REP_BODY - BATCH_HEAD_SIZE) / PROC_INFO_REC_SIZE;
static_assert(BATCH_MAX_ROWS == 348);

constexpr size_t CPU_HISTORY_WORDS = 60 + 60 + 60 + 72 + 72;
constexpr size_t MEM_USAGE_NAME = 256;
constexpr size_t MEM_USAGE_BODY = MEM_USAGE_NAME + 3 * 4;
// The word after the sizes (an agent may leave it out): MEM_USAGE_PHYSICAL_IS_RSS when the
// agent could not read the proportional set size and gave the resident size in its place.
constexpr size_t MEM_USAGE_FLAGS = MEM_USAGE_BODY;
constexpr uint32_t MEM_USAGE_PHYSICAL_IS_RSS = 1;

// ---- The managed services (OP_SERVICES, OP_SERVICE_CONTROL) and the agent (OP_AGENT_INFO).
// Every integer in network byte order; texts NUL-terminated within their field.

constexpr size_t SERVICE_NAME_SIZE = 52; // a service's name: 1 to 48 characters, terminated

// A service's state as the supervisor sees it.
enum service_state : uint32_t {
    SERVICE_RUNNING = 1,
    SERVICE_RESTARTING = 2, // ended; its restart by policy is due
    SERVICE_STOPPED = 3,    // stopped by an operator; down until started
    SERVICE_EXITED = 4,     // ended normally; its policy does not start it again
    SERVICE_FAILED = 5,     // ended badly (or reached its restart limit); not started again
};

// The service's restart policy, as configured.
enum service_restart : uint32_t { SERVICE_RESTART_ALWAYS = 1, SERVICE_RESTART_ON_FAILURE = 2, SERVICE_RESTART_NEVER = 3 };

// Flags of the last exit.
enum service_exit_flags : uint32_t {
    SERVICE_EXIT_SEEN = 1,       // the service has ended at least once since the agent started
    SERVICE_EXIT_BY_REQUEST = 2, // that end was an operator's stop (or restart)
};

struct service_rec {
    char name[SERVICE_NAME_SIZE];
    uint32_t vdc;
    uint32_t type;          // a proc_type of runview/records.h
    uint32_t state;         // service_state
    int32_t pid;            // 0 while it is not running
    uint32_t start_count;   // starts since the agent started
    uint32_t restart;       // service_restart
    uint32_t max_restarts;  // 0: no limit
    uint32_t restarts;      // restarts by policy since its last start by the agent or an operator
    uint32_t uptime_s;      // seconds it has been running (0 when it is not)
    uint64_t started_at;    // its last start, seconds since the epoch (0: never)
    uint32_t restart_in_ms; // SERVICE_RESTARTING: when the restart is due
    uint32_t exit_flags;    // service_exit_flags
    int32_t exit_pid;
    int32_t exit_status;    // the raw wait status
    uint64_t exit_time;     // seconds since the epoch
};
static_assert(sizeof(service_rec) == 120);
static_assert(offsetof(service_rec, vdc) == 52);
static_assert(offsetof(service_rec, type) == 56);
static_assert(offsetof(service_rec, state) == 60);
static_assert(offsetof(service_rec, pid) == 64);
static_assert(offsetof(service_rec, start_count) == 68);
static_assert(offsetof(service_rec, restart) == 72);
static_assert(offsetof(service_rec, max_restarts) == 76);
static_assert(offsetof(service_rec, restarts) == 80);
static_assert(offsetof(service_rec, uptime_s) == 84);
static_assert(offsetof(service_rec, started_at) == 88);
static_assert(offsetof(service_rec, restart_in_ms) == 96);
static_assert(offsetof(service_rec, exit_flags) == 100);
static_assert(offsetof(service_rec, exit_pid) == 104);
static_assert(offsetof(service_rec, exit_status) == 108);
static_assert(offsetof(service_rec, exit_time) == 112);
constexpr size_t SERVICE_REC_SIZE = sizeof(service_rec);
// OP_SERVICES answers a 4-byte total, then as many records from the first index on as fit.
constexpr size_t SERVICES_PER_REPLY = (WIRE_MAX_REP_BODY - 4) / SERVICE_REC_SIZE;

enum service_action : uint32_t { SERVICE_START = 1, SERVICE_STOP = 2, SERVICE_RESTART = 3 };

struct service_control_req {
    uint32_t action; // service_action
    char name[SERVICE_NAME_SIZE];
};
static_assert(sizeof(service_control_req) == 56);
static_assert(offsetof(service_control_req, name) == 4);
constexpr size_t SERVICE_CONTROL_REQ_SIZE = sizeof(service_control_req);

// What a control did (the reply's status is 0): done, nothing to do (a start of a running
// service, a stop of one that is down), or it could not (it would not end, it could not start).
enum service_outcome : uint32_t { SERVICE_CONTROL_DONE = 1, SERVICE_CONTROL_ALREADY = 2, SERVICE_CONTROL_FAILED = 3 };

// The outcome, then the service before and after.
constexpr size_t SERVICE_CONTROL_REP_SIZE = 4 + 2 * SERVICE_REC_SIZE;

constexpr size_t AGENT_VERSION_SIZE = 64;

struct agent_info_rec {
    int32_t pid;
    uint32_t slot;
    uint32_t on_sup, sup_state; // as OP_ROLE answers them
    uint32_t slot_count;        // slots of its chassis (1: this host alone)
    uint32_t embedded;          // 1: the agent runs inside the shell
    uint32_t services;          // managed services configured
    uint32_t reserved;
    uint64_t started_at;        // seconds since the epoch
    uint64_t uptime_ms;
    char version[AGENT_VERSION_SIZE]; // "1.0.0 (git 0123456789ab)"
};
static_assert(sizeof(agent_info_rec) == 112);
static_assert(offsetof(agent_info_rec, slot) == 4);
static_assert(offsetof(agent_info_rec, on_sup) == 8);
static_assert(offsetof(agent_info_rec, sup_state) == 12);
static_assert(offsetof(agent_info_rec, slot_count) == 16);
static_assert(offsetof(agent_info_rec, embedded) == 20);
static_assert(offsetof(agent_info_rec, services) == 24);
static_assert(offsetof(agent_info_rec, started_at) == 32);
static_assert(offsetof(agent_info_rec, uptime_ms) == 40);
static_assert(offsetof(agent_info_rec, version) == 48);
constexpr size_t AGENT_INFO_REC_SIZE = sizeof(agent_info_rec);

// One core file the agent keeps for a managed service that crashed (OP_CORES), oldest first.
constexpr size_t CORE_PATH_SIZE = 256;
struct core_rec {
    char service[SERVICE_NAME_SIZE]; // as the kept file's name gives it
    int32_t pid;                     // the crashed process
    uint64_t time;                   // when the kernel wrote it, seconds since the epoch
    uint64_t size;                   // bytes
    char path[CORE_PATH_SIZE];       // on the agent's host
};
static_assert(sizeof(core_rec) == 328);
static_assert(offsetof(core_rec, pid) == 52);
static_assert(offsetof(core_rec, time) == 56);
static_assert(offsetof(core_rec, size) == 64);
static_assert(offsetof(core_rec, path) == 72);
constexpr size_t CORE_REC_SIZE = sizeof(core_rec);
constexpr size_t CORES_PER_REPLY = (WIRE_MAX_REP_BODY - 4) / CORE_REC_SIZE;

// The exit log's entries as the agent knows them (OP_EXIT_LOG): how each process ended, which
// the process log records do not say. In the entries' order (ascending id), those of one VDC or
// of every VDC (vdc 0), from the first index on.
struct exit_log_req {
    uint32_t vdc;
    uint32_t first;
};
static_assert(sizeof(exit_log_req) == 8);
static_assert(offsetof(exit_log_req, first) == 4);
constexpr size_t EXIT_LOG_REQ_SIZE = sizeof(exit_log_req);

struct exit_rec {
    uint64_t id;                  // the entry's id, the hexadecimal prefix of its entry text
    uint64_t time;                // when the entry was made, seconds since the epoch
    int32_t pid;
    uint32_t vdc;
    int32_t wait_status;          // the raw wait status
    uint32_t reserved;
    char name[SERVICE_NAME_SIZE]; // the service's name
    uint32_t reserved2;
};
static_assert(sizeof(exit_rec) == 88);
static_assert(offsetof(exit_rec, time) == 8);
static_assert(offsetof(exit_rec, pid) == 16);
static_assert(offsetof(exit_rec, vdc) == 20);
static_assert(offsetof(exit_rec, wait_status) == 24);
static_assert(offsetof(exit_rec, name) == 32);
constexpr size_t EXIT_REC_SIZE = sizeof(exit_rec);
constexpr size_t EXITS_PER_REPLY = (WIRE_MAX_REP_BODY - 4) / EXIT_REC_SIZE;

// The byte-order helpers of the records serve the headers too.
using ::get_be32;
using ::get_be64;
using ::put_be32;
using ::put_be64;

inline void append_be32(std::vector<uint8_t> &out, uint32_t value) {
    size_t at = out.size();
    out.resize(at + 4);
    put_be32(out.data() + at, value);
}

// Builds one request message into out.
inline void encode_request(std::vector<uint8_t> &out, uint32_t opcode, uint32_t req_kind,
                           uint32_t caller, uint32_t node, const void *body, uint32_t body_len) {
    out.resize(REQ_HEADER_SIZE + body_len);
    uint8_t *p = out.data();
    put_be32(p + 0, WIRE_VERSION);
    put_be32(p + 4, opcode);
    put_be32(p + 8, req_kind);
    put_be32(p + 12, caller);
    put_be32(p + 16, node);
    put_be32(p + 20, body_len);
    if (body_len != 0) std::memcpy(p + REQ_HEADER_SIZE, body, body_len);
}

// Outcome of reading a message header.
enum decode_result { DECODE_OK, DECODE_SHORT, DECODE_VERSION, DECODE_LENGTH, DECODE_TOO_LARGE };

// Reads the header of a request message of len bytes; the body is the body_len bytes after it.
inline decode_result decode_request(const uint8_t *msg, size_t len, req_header *h,
                                    const uint8_t **body) {
    if (len > WIRE_MAX_MESSAGE) return DECODE_TOO_LARGE;
    if (msg == nullptr || len < REQ_HEADER_SIZE) return DECODE_SHORT;
    h->version = get_be32(msg + 0);
    h->opcode = get_be32(msg + 4);
    h->req_kind = get_be32(msg + 8);
    h->caller = get_be32(msg + 12);
    h->node = get_be32(msg + 16);
    h->body_len = get_be32(msg + 20);
    if (h->version != WIRE_VERSION) return DECODE_VERSION;
    if (h->body_len != len - REQ_HEADER_SIZE) return DECODE_LENGTH;
    *body = msg + REQ_HEADER_SIZE;
    return DECODE_OK;
}

// Builds one reply message into out (a failure carries no body).
inline void encode_reply(std::vector<uint8_t> &out, uint32_t status, const void *body,
                         uint32_t body_len) {
    if (status != 0) body_len = 0;
    out.resize(REP_HEADER_SIZE + body_len);
    put_be32(out.data(), status);
    put_be32(out.data() + 4, body_len);
    if (body_len != 0) std::memcpy(out.data() + REP_HEADER_SIZE, body, body_len);
}

// Reads the header of a reply message of len bytes.
inline decode_result decode_reply(const uint8_t *msg, size_t len, rep_header *h,
                                  const uint8_t **body) {
    if (len > WIRE_MAX_MESSAGE) return DECODE_TOO_LARGE;
    if (msg == nullptr || len < REP_HEADER_SIZE) return DECODE_SHORT;
    h->status = get_be32(msg);
    h->length = get_be32(msg + 4);
    if (h->length != len - REP_HEADER_SIZE) return DECODE_LENGTH;
    if (h->status != 0 && h->length != 0) return DECODE_LENGTH;
    *body = msg + REP_HEADER_SIZE;
    return DECODE_OK;
}

} // namespace rvw
