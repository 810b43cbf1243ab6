// The test double of the platform: every function of runview/platform.h, answering from scripted
// state and recording every call with its arguments. reset() before each test.
#pragma once

#include <runview/host_output.h>
#include <runview/platform.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dbl {

// One scripted answer of cmi_req_resp / cmi_remote_req_resp, used in order.
struct reply {
    int status = 0;
    std::vector<uint8_t> bytes; // copied into a malloc'd block of exactly this size
    bool null_reply = false;    // hand back no block (bytes ignored)
    int64_t len = -1;           // reply length reported; -1: bytes.size() (0 for a null reply)
    int err_no = 0;             // errno left behind by the call
};

// One recorded exchange, with every argument.
struct exchange {
    bool remote = false;
    uint32_t opcode = 0;
    uint32_t req_kind = 0;
    bool req_null = true;
    std::vector<uint8_t> req; // 80 bytes when the request is a sysmgr_info_req (len_in bytes)
    bool reply_ptr_was_null = true;
    uint32_t len_in = 0;
    void *ctx_a = nullptr;
    void *ctx_b = nullptr;
    uint32_t c91 = 0;
    uint32_t node = 0;
    uint32_t q_handle = 0;
    uint32_t caller = 0;
};

struct sent {
    std::string text;
    std::vector<rvp::out_row> rows;
};

struct state {
    // request/response
    std::deque<reply> replies; // when empty: status 0, null reply
    std::vector<exchange> exchanges;

    // transport
    bool bind_fails = false;
    int mts_errno = 0;
    uint32_t next_queue = 0x100;
    std::vector<std::string> binds;      // names bound
    std::vector<uint32_t> bound_handles; // handles handed out
    std::vector<uint32_t> unbinds;
    std::vector<std::pair<int, int>> mts_error_messages; // tosk_print_mts_error_message(which, err)

    // output channel
    rxhandle rx = 7;                 // what cmd_paraminfo_to_rxhandle answers
    uint32_t cmd_id_getnext = 0;     // what cmd_req_cmdId_getnext answers
    std::string pending_text;
    std::vector<rvp::out_row> pending_rows;
    std::vector<sent> sends;
    std::deque<int> send_results;    // when empty: 0
    int refused_prt = 0;             // cmd_prt calls that were refused
    std::vector<std::string> prt_faults; // calls that broke the channel's format rules (each
                                         // also fails the running test)

    // system manager
    uint32_t current_vdc = 1;
    std::map<uint32_t, uint32_t> vdc_created; // vdc -> result of vdc_is_created (default 0)
    std::vector<uint32_t> vdc_is_created_calls;
    uint32_t max_vdc = 1;
    std::map<uint32_t, int32_t> uuid_pids;          // default -1
    std::map<std::string, int32_t> service_pids;    // default -1
    std::vector<std::pair<uint32_t, uint32_t>> uuid_calls; // (q_handle, uuid)
    std::vector<std::pair<std::string, uint32_t>> service_calls; // (name, lookup_arg)
    std::map<int32_t, std::vector<uint8_t>> mem_usage; // pid -> block; absent: null
    std::vector<std::pair<int32_t, int32_t>> mem_usage_calls;

    // platform manager
    uint32_t max_slot = 1;
    int max_slot_errno = 0;
    int modules_result = 0;
    std::vector<std::array<uint8_t, 16>> modules; // entry of slot s at s - 1
    std::vector<std::pair<uint32_t, uint32_t>> modules_calls; // (q_handle, count)
    int vchassis_tor = 0;
    std::array<int32_t, 60> sec_avg{}, min_avg{}, min_max{};
    std::array<int32_t, 72> hour_avg{}, hour_max{};
    int cpu_util_calls = 0;

    // sleep (the double stands in for the C library's sleep): recorded, and really slept only
    // when real_sleep is set (tests that stop a repeating command from outside)
    std::vector<unsigned> sleeps;
    bool real_sleep = false;
    // called at the start of every sleep with its seconds (tests that change the world between
    // two passes of a repeating command)
    std::function<void(unsigned)> on_sleep;
};

state &S();
void reset();

// A module_entry of the given type, presence and status.
std::array<uint8_t, 16> module(uint8_t type, uint8_t present, uint8_t status = 0);

// All text sent so far, in order.
std::string sent_text();

// Captures what the code under test writes to standard output and standard error (file
// descriptors 1 and 2, so printf, puts and child processes are all caught).
struct capture {
    int saved_out = -1, saved_err = -1;
    int file_out = -1, file_err = -1;
};
void capture_start(capture &c);
// Ends the capture and returns (stdout, stderr).
std::pair<std::string, std::string> capture_stop(capture &c);

} // namespace dbl
