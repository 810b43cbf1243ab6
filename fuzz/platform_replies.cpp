// Fuzz target: the platform's client functions against any reply message from the agent. Every
// exchange goes to the embedded transport, which answers with the input's next reply: raw bytes,
// a well-formed message with any status and body, or a failed exchange. The input's first byte
// picks the function. What the library gets must hold to platform.h: a reply block of exactly
// its length or none, a memory block of PID_MEM_USAGE_SIZE with its name terminated, a
// directory written within its entries; the shell's own questions (services, their control, the
// agent) a bounded number of pages and records no longer than their fields.
#include "byte_stream.h"
#include "fuzz_replies.h"

#include <runview/host_services.h>
#include <runview/host_transport.h>
#include <runview/platform.h>
#include <runview/records.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

fz::byte_stream g_replies;

int scripted_agent(const uint8_t *, size_t, std::vector<uint8_t> &reply, void *) {
    if (g_replies.empty()) return RVE_IO;
    return fz::scripted_reply(g_replies, reply);
}

uint32_t the_queue() {
    static uint32_t q = [] {
        rvp::transport_set_embedded(scripted_agent, nullptr);
        uint32_t h = mts_bind(2, 0xFFFFFFFFu, 0, "fuzz");
        if (h == RV_NO_QUEUE) fz::fail("cannot bind a queue");
        return h;
    }();
    return q;
}

void touch(const void *block, size_t len) {
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < len; ++i) sum = sum + static_cast<const uint8_t *>(block)[i];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint32_t q = the_queue();
    fz::byte_stream s(data, size);
    uint8_t pick = s.u8();
    uint32_t arg = s.u32();
    g_replies = s;
    switch (pick % 15) {
    case 0:
    case 1: {
        uint8_t req[SYSMGR_INFO_REQ_SIZE] = {};
        void *reply = nullptr;
        uint32_t len = pick % 2 == 0 ? sizeof req : 0;
        int rc = cmi_req_resp(OPCODE_PROC_INFO, REQ_GETNEXT, len != 0 ? req : nullptr, &reply, &len,
                              nullptr, nullptr, 91, q, 10);
        if (rc != 0 && (reply != nullptr || len != 0)) fz::fail("a failed exchange handed over a reply");
        if (rc == 0 && (reply == nullptr) != (len == 0)) fz::fail("a reply block that is not its length");
        if (reply != nullptr) touch(reply, len);
        std::free(reply);
        break;
    }
    case 2: {
        uint32_t word = 0xA5A5A5A5u;
        uint32_t created = vdc_is_created(arg, &word);
        if (created > 1) fz::fail("vdc_is_created answered neither 0 nor 1");
        break;
    }
    case 3:
        (void)get_max_allowed_vdc();
        break;
    case 4:
        (void)sysmgr_cli_srv_uuid_pid_get(q, arg);
        break;
    case 5: {
        std::string name = s.text(300);
        g_replies = s;
        (void)get_service_pid(name.c_str(), 0);
        break;
    }
    case 6: {
        void *block = get_pid_mem_usage(static_cast<int32_t>(arg), 0);
        if (block != nullptr) {
            touch(block, PID_MEM_USAGE_SIZE);
            if (strnlen(static_cast<const char *>(block), 256) == 256) fz::fail("a memory block's name without its end");
        }
        std::free(block);
        break;
    }
    case 7:
        (void)pdb_get_max_slot();
        break;
    case 8: {
        uint32_t count = arg % 300;
        std::unique_ptr<uint8_t[]> entries(new uint8_t[count * MODULE_ENTRY_SIZE + 1]);
        std::memset(entries.get(), 0xEE, count * MODULE_ENTRY_SIZE + 1);
        (void)pfm_get_all_modules_in_chassis(q, count != 0 ? entries.get() : nullptr, count);
        if (entries[count * MODULE_ENTRY_SIZE] != 0xEE) fz::fail("the directory was written past its end");
        break;
    }
    case 9:
        (void)libutils_vchassis_tor();
        break;
    case 10: {
        std::unique_ptr<int32_t[]> a(new int32_t[60]), b(new int32_t[60]), c(new int32_t[60]),
            d(new int32_t[72]), e(new int32_t[72]);
        (void)pfm_misc_get_cpu_util(a.get(), b.get(), c.get(), d.get(), e.get());
        break;
    }
    case 11: {
        std::vector<rvp::service_status> all;
        (void)rvp::services_list(q, all);
        for (const rvp::service_status &st : all) {
            if (st.name.size() > rvw::SERVICE_NAME_SIZE) fz::fail("a service name longer than its field");
        }
        // Then the exit log's statuses from the replies left (the shell asks both alike).
        std::vector<rvp::exit_status_entry> exits;
        if (rvp::exit_log_list(q, arg, exits) == 0) {
            for (const rvp::exit_status_entry &e : exits) {
                if (e.name.size() > rvw::SERVICE_NAME_SIZE) fz::fail("an exit's name longer than its field");
            }
        } else if (!exits.empty()) {
            fz::fail("a failed exit log listing left entries");
        }
        break;
    }
    case 12: {
        rvp::service_control_result res;
        std::string name = s.text(60);
        g_replies = s;
        int rc = rvp::service_control(q, arg % 4, name, res);
        if (rc == 0 && (name.empty() || name.size() >= rvw::SERVICE_NAME_SIZE))
            fz::fail("a control of a name the request cannot hold");
        break;
    }
    case 13: {
        rvp::agent_details d;
        if (rvp::agent_details_get(q, d) == 0 && d.version.size() > rvw::AGENT_VERSION_SIZE)
            fz::fail("a version longer than its field");
        break;
    }
    default: {
        rvp::agent_role role{};
        (void)rvp::transport_get_role(&role);
        break;
    }
    }
    g_replies = fz::byte_stream();
    return 0;
}
