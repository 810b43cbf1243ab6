// The system manager's client functions: VDCs, service lookups and memory usage, asked of the
// local agent.
#include "transport/transport.h"

#include <runview/platform.h>
#include <runview/wire.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One platform call with a one-word body; the first word of the answer, or fallback.
bool call_word(uint32_t opcode, uint32_t arg, uint32_t *out, std::vector<uint8_t> &body) {
    uint8_t req[4];
    rvw::put_be32(req, arg);
    if (rvp::detail::platform_call(opcode, req, sizeof req, body) != 0 || body.size() < 4) return false;
    *out = rvw::get_be32(body.data());
    return true;
}

// Why the agent gave the resident size for Physical, from the flags of its answer.
std::string physical_is_rss_reason(uint32_t flags) {
    int err = static_cast<int>(flags >> rvw::MEM_USAGE_ERRNO_SHIFT & rvw::MEM_USAGE_ERRNO_MASK);
    bool not_root = (flags & rvw::MEM_USAGE_AGENT_NOT_ROOT) != 0;
    if ((err == EACCES || err == EPERM) && not_root) return "may not read (it runs without root)";
    if (err == EACCES || err == EPERM)
        return std::string("may not read, although it runs as root (smaps_rollup: ") + std::strerror(err) + ")";
    if (err == ENOENT) return "cannot read: this kernel has no /proc/PID/smaps_rollup";
    if (err != 0) return std::string("could not read (smaps_rollup: ") + std::strerror(err) + ")";
    return "could not read";
}

} // namespace

extern "C" {

uint32_t vdc_is_created(uint32_t vdc, uint32_t *word) {
    if (word != nullptr) *word = 0;
    std::vector<uint8_t> body;
    uint32_t created = 0;
    if (!call_word(rvw::OP_VDC_INFO, vdc, &created, body)) return 0;
    return created == 1 ? 1 : 0;
}

uint32_t get_max_allowed_vdc(void) {
    std::vector<uint8_t> body;
    uint32_t created = 0;
    if (!call_word(rvw::OP_VDC_INFO, 0, &created, body) || body.size() < 8) return 1;
    return rvw::get_be32(body.data() + 4);
}

int32_t sysmgr_cli_srv_uuid_pid_get(uint32_t q_handle, uint32_t uuid) {
    uint8_t req[4];
    rvw::put_be32(req, uuid);
    std::vector<uint8_t> body;
    int rc = rvp::detail::call_on_queue(q_handle, rvw::OP_UUID_PID, req, sizeof req, body);
    if (rc != 0 || body.size() < 4) return -1;
    return static_cast<int32_t>(rvw::get_be32(body.data()));
}

int32_t get_service_pid(const char *name, uint32_t) {
    if (name == nullptr) return -1;
    size_t n = strnlen(name, 255);
    std::vector<uint8_t> body;
    if (rvp::detail::platform_call(rvw::OP_SERVICE_PID, name, static_cast<uint32_t>(n), body) != 0 ||
        body.size() < 4)
        return -1;
    return static_cast<int32_t>(rvw::get_be32(body.data()));
}

void *get_pid_mem_usage(int32_t pid, int32_t) {
    std::vector<uint8_t> body;
    uint32_t unused = 0;
    if (!call_word(rvw::OP_MEM_USAGE, static_cast<uint32_t>(pid), &unused, body) ||
        body.size() < rvw::MEM_USAGE_BODY)
        return nullptr;
    auto *block = static_cast<uint8_t *>(std::calloc(1, PID_MEM_USAGE_SIZE));
    if (block == nullptr) return nullptr;
    // The name, always terminated within its 256 bytes.
    std::memcpy(block + PID_MEM_USAGE_NAME_OFFSET, body.data(), rvw::MEM_USAGE_NAME - 1);
    uint32_t sizes[3];
    for (int i = 0; i < 3; ++i) sizes[i] = rvw::get_be32(body.data() + rvw::MEM_USAGE_NAME + 4 * i);
    std::memcpy(block + PID_MEM_USAGE_VIRTUAL_OFFSET, &sizes[0], 4);
    std::memcpy(block + PID_MEM_USAGE_PHYSICAL_OFFSET, &sizes[1], 4);
    std::memcpy(block + PID_MEM_USAGE_RSS_OFFSET, &sizes[2], 4);
    std::memcpy(block + PID_MEM_USAGE_PID_OFFSET, &pid, 4);
    // Physical that is really RSS would pass for the proportional size: say so on the console,
    // once (a command runs in a process of its own, so once a command). The row stays as the
    // library prints it.
    static std::atomic<bool> said{false};
    uint32_t flags = body.size() >= rvw::MEM_USAGE_FLAGS + 4 ? rvw::get_be32(body.data() + rvw::MEM_USAGE_FLAGS) : 0;
    if ((flags & rvw::MEM_USAGE_PHYSICAL_IS_RSS) != 0 && !said.exchange(true)) {
        std::printf("%% Physical is RSS for the processes whose proportional set size the agent %s\n",
                    physical_is_rss_reason(flags).c_str());
        std::fflush(stdout);
    }
    return block;
}

} // extern "C"
