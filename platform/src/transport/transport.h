// The transport client's inner interface: queues bound to the local agent (or to the agent in
// this process) and one request/response exchange on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace rvp::detail {

// One exchange on a bound queue: sends the request and waits for the reply within the deadline.
// Returns the reply's status (0 with the reply body in body, or the agent's failure code), or a
// transport failure code (runview/rv_errors.h); errno-style causes are kept for mts_errno_get.
int exchange_on_queue(uint32_t handle, uint32_t opcode, uint32_t req_kind, uint32_t caller,
                      uint32_t node, const void *req, uint32_t req_len, std::vector<uint8_t> &body);

// The same on the platform's own queue, for the client functions that have none of their own.
int platform_call(uint32_t opcode, const void *req, uint32_t req_len, std::vector<uint8_t> &body);

// A client function's exchange (REQ_GET, to the local agent) on the caller's queue when it holds
// one (q_handle is not RV_NO_QUEUE), else on the platform's own.
int call_on_queue(uint32_t q_handle, uint32_t opcode, const void *req, uint32_t req_len,
                  std::vector<uint8_t> &body);

// The platform's own queue is dropped (the socket or the embedded agent changed), and with it
// the listings' batches.
void reset_platform_queue();

// The platform's own exchanges go over the bound queue handle (RV_NO_QUEUE: their own again).
void share_queue(uint32_t handle);

// ---- process listings in batches (listing_batches.cpp) ----

// Whether an exchange is a GETNEXT of a process listing (info types 0, 2, 3, 4).
bool is_listing_getnext(uint32_t opcode, uint32_t req_kind, const void *req, uint32_t req_len);
// One exchange of the listing request on the caller's queue with another request kind
// (REQ_GETBATCH, or REQ_GETNEXT for an agent without batches): its result, the reply body in
// body, transport_failed when no reply came (the failure is counted already), and the serial
// number of the connection it went on (the agent keeps a listing's snapshot with it).
using listing_exchange = std::function<int(uint32_t req_kind, std::vector<uint8_t> &body,
                                           bool &transport_failed, uint64_t &connection)>;
// Answers a listing's GETNEXT (its 80-byte request at req) from the batch an earlier exchange
// brought, or asks for the next batch through ask. A listing that fails after its first record
// is counted as a failed exchange: its output is not whole.
int listing_getnext(uint32_t node, const void *req, const listing_exchange &ask, std::vector<uint8_t> &body);
// Drops every batch (the agent changed).
void forget_batches();

// Counts one row of a listing handed to the caller; false once the rows of this command passed
// their bound (runview/host_transport.h). The count starts anew at transport_faults_reset.
bool count_listed_row();
void reset_listed_rows();

// Remembers the cause of the last transport failure of this thread (a POSIX error number).
void set_last_errno(int err);

// Counts an exchange that got no valid reply (code: its failure; node: whom it asked), or a
// refusal in a reply.
void note_failed_exchange(int code, uint32_t node);
void note_refused_exchange(int status);
// Counts a failed exchange with a module's node (slot), once per slot.
void note_module_failure(uint32_t slot, int code, int errnum);

// The POSIX error number that stands for a failure code (the code itself when it is one), for
// errno after a failed exchange: a caller that prints errno gets ETIMEDOUT for a timeout.
int errno_of_failure(int code);

} // namespace rvp::detail

#include <runview/host_transport.h>

#include <chrono>
#include <string>
#include <sys/types.h>

namespace rvp::detail {

// What the exchanges go by at one moment; epoch changes whenever the socket path or the
// embedded agent changes, so queues opened before reconnect.
struct settings {
    std::string socket_path;
    int deadline_ms;
    embedded_exchange_fn embedded;
    void *user;
    uint64_t epoch;
};
settings current_settings();

// A SOCK_SEQPACKET connection to the agent at path, made only when the socket, its folder and
// the process serving it are trusted (runview/path_trust.h); connect waits at most wait_ms.
struct connection {
    int fd = -1;
    int code = 0;      // 0, RVE_NO_AGENT or RVE_UNTRUSTED
    int cause = 0;     // the POSIX cause of a failure, for mts_errno_get
    bool none = false; // no agent there at all: no socket, or a stale one (nothing listens)
    pid_t pid = 0;     // the serving process, from SO_PEERCRED
    uid_t uid = 0;
    std::string why;   // a failure as a sentence naming the path
};
connection connect_agent(const std::string &path, int wait_ms);

// Whether a connection that carried whole exchanges was closed by the agent meanwhile (an idle
// deadline) or holds something nobody asked for: either way it is not to be used again.
bool connection_spoiled(int fd);

// The last failure to connect of this thread, as a sentence naming the path.
void set_last_refusal(const std::string &why);
std::string last_refusal_text();

// Sends one whole request message on fd and receives one whole reply message within
// deadline_ms. Returns 0, or RVE_TIMEOUT, RVE_IO, RVE_PEER_CLOSED or RVE_TOO_LARGE.
int socket_round_trip(int fd, const std::vector<uint8_t> &request, int deadline_ms,
                      std::vector<uint8_t> &reply);

// Unpacks a whole reply message: its status, and its body into body. A malformed message is
// RVE_BAD_MESSAGE.
int unpack_reply(const std::vector<uint8_t> &reply, std::vector<uint8_t> &body);

// Whether reply is the agent's refusal of a new connection for want of room (RVE_BUSY).
bool refused_for_room(const std::vector<uint8_t> &reply);
// A refused connection waits for room: one frees as soon as another client is done, so the
// next try comes after pause_ms (doubled each time, up to a limit, with jitter, so that many
// waiting clients do not come back at once), never past deadline. False when the deadline has
// come: no more tries.
bool wait_for_room(int &pause_ms, std::chrono::steady_clock::time_point deadline);
// Milliseconds left until deadline, at least 0.
int remaining_ms(std::chrono::steady_clock::time_point deadline);

} // namespace rvp::detail
