// Asking a real rvagent for a test through the platform's calls; the rig (tests/rig) starts it.
#pragma once

#include "rig.h"

#include <runview/platform.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace it {

// Writes config_text (may be empty) as the configuration of an rvagent in dir, starts it, waits
// until it answers and points the platform's transport at its socket. False when it ended or
// did not come up (its log says why).
bool start_agent(const rig::temp_dir &dir, const std::string &config_text, rig::agent_process &out);

// One exchange with the agent on its own queue; the reply body.
struct reply {
    int rc;
    std::vector<uint8_t> body;
    bool null_reply;
};
reply exchange(uint32_t opcode, uint32_t kind, const void *req, uint32_t req_len,
               uint32_t node = NODE_LOCAL);

using rig::info_request;

// A process record read back to host order where the fields travel converted.
struct proc_row {
    uint32_t cursor_key, pid;
    char state;
    std::string tty, name, cpu_1sec;
    uint32_t pc, stack_ptr, stack_base, invoked, start_cnt, type, mem_limit, mem_alloc, mem_used,
        usecs, runtime_ms;
};
proc_row parse_proc(const uint8_t *rec, bool network_order = true);

// Pages a whole listing; calls between(n) after the n-th row.
std::vector<proc_row> page_listing(uint32_t info_type, uint32_t vdc,
                                   const std::function<void(size_t)> &between = nullptr);

// An exit-log record.
struct log_row {
    int32_t pid, time, word8;
    bool normal, stack, core;
    std::string text, path;
};
std::vector<log_row> page_log(uint32_t info_type, uint32_t vdc, uint32_t first_pid = 0);

// An [agent] line that makes the test's own group the admin group, so that the test may clear
// the log of an agent it started also when it does not run as root.
std::string admin_group_line();

// The value of a field of /proc/PID/stat (1-based as in proc(5)), as text.
std::string stat_field(pid_t pid, int field);

// The names in a folder other than those starting with a dot (none when it cannot be read),
// and the last part of a path.
std::set<std::string> folder_names(const std::string &folder);
std::string base_name(const std::string &path);

} // namespace it
