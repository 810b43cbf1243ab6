// The client side of the agent's own questions (runview/host_services.h): records read field by
// field from their offsets, every length checked before a field is read.
#include "transport/transport.h"

#include <runview/host_services.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <cstring>

namespace rvp {
namespace {

// Lists services, sends control requests and reads the agent's details over the caller's queue
// handle. Each public function passes its request to call_on_queue, returns a nonzero code from it
// unchanged, and checks the reply's length before decoding. Service records in both list and
// control replies go through read_service, and fixed-size text fields through text_of, which stops
// at the first NUL or at the field's end. No state is kept between calls.
std::string text_of(const uint8_t *field, size_t size) {
    const char *s = reinterpret_cast<const char *>(field);
    return std::string(s, strnlen(s, size));
}

// Does no length check itself: p must point to a whole record of SERVICE_REC_SIZE bytes, which
// both callers establish first.
service_status read_service(const uint8_t *p) {
    using rvw::service_rec;
    service_status s;
    s.name = text_of(p + offsetof(service_rec, name), rvw::SERVICE_NAME_SIZE);
    s.vdc = get_be32(p + offsetof(service_rec, vdc));
    s.type = get_be32(p + offsetof(service_rec, type));
    s.state = get_be32(p + offsetof(service_rec, state));
    // Read as unsigned and then cast, so a pid of -1 arrives as 0xFFFFFFFF and comes out negative
    // again.
    s.pid = static_cast<int32_t>(get_be32(p + offsetof(service_rec, pid)));
    s.start_count = get_be32(p + offsetof(service_rec, start_count));
    s.restart = get_be32(p + offsetof(service_rec, restart));
    s.max_restarts = get_be32(p + offsetof(service_rec, max_restarts));
    s.restarts = get_be32(p + offsetof(service_rec, restarts));
    s.uptime_s = get_be32(p + offsetof(service_rec, uptime_s));
    s.started_at = static_cast<int64_t>(get_be64(p + offsetof(service_rec, started_at)));
    s.restart_in_ms = get_be32(p + offsetof(service_rec, restart_in_ms));
    // One word carries both exit booleans. The exit fields below are filled whatever it says, so
    // has_exit has to be consulted before they are used.
    uint32_t flags = get_be32(p + offsetof(service_rec, exit_flags));
    s.has_exit = (flags & rvw::SERVICE_EXIT_SEEN) != 0;
    s.exit_by_request = (flags & rvw::SERVICE_EXIT_BY_REQUEST) != 0;
    s.exit_pid = static_cast<int32_t>(get_be32(p + offsetof(service_rec, exit_pid)));
    s.exit_status = static_cast<int32_t>(get_be32(p + offsetof(service_rec, exit_status)));
    s.exit_time = static_cast<int64_t>(get_be64(p + offsetof(service_rec, exit_time)));
    return s;
}

} // namespace

// Returns 0 only once the full total has been received. After an error, out may still hold the
// pages read before it.
int services_list(uint32_t q_handle, std::vector<service_status> &out) {
    out.clear();
    // Pages of as many as fit one reply, until the total has come; a total that changes or a
    // page that brings nothing ends it as a malformed answer rather than a loop.
    uint32_t total = 0;
    do {
        uint8_t req[4];
        // The number of records received so far tells the agent where the next page starts.
        put_be32(req, static_cast<uint32_t>(out.size()));
        std::vector<uint8_t> body;
        int rc = detail::call_on_queue(q_handle, rvw::OP_SERVICES, req, sizeof req, body);
        if (rc != 0) return rc;
        // A page is a 4-byte total followed by whole records; a partial record makes the answer
        // malformed.
        if (body.size() < 4 || (body.size() - 4) % rvw::SERVICE_REC_SIZE != 0) return RVE_BAD_MESSAGE;
        uint32_t now_total = get_be32(body.data());
        size_t n = (body.size() - 4) / rvw::SERVICE_REC_SIZE;
        // The first page sets the total and later pages must repeat it. With a total of 5 and a
        // first page of 3, the next request carries 3; a page of 2 then completes the list, while
        // a page of 3 would make 6 and be refused.
        if ((!out.empty() && now_total != total) || out.size() + n > now_total) return RVE_BAD_MESSAGE;
        total = now_total;
        // An empty page is accepted only when nothing is outstanding, so a total of 0 succeeds
        // with an empty list.
        if (n == 0 && out.size() < total) return RVE_BAD_MESSAGE;
        for (size_t i = 0; i < n; ++i) out.push_back(read_service(body.data() + 4 + i * rvw::SERVICE_REC_SIZE));
    } while (out.size() < total);
    return 0;
}

int service_control(uint32_t q_handle, uint32_t action, const std::string &name, service_control_result &out) {
    // The name must be shorter than its field: the request starts zeroed, so at least one NUL
    // always follows the copied name.
    if (name.empty() || name.size() >= rvw::SERVICE_NAME_SIZE) return RVE_BAD_REQUEST;
    uint8_t req[rvw::SERVICE_CONTROL_REQ_SIZE] = {};
    put_be32(req + offsetof(rvw::service_control_req, action), action);
    std::memcpy(req + offsetof(rvw::service_control_req, name), name.data(), name.size());
    std::vector<uint8_t> body;
    int rc = detail::call_on_queue(q_handle, rvw::OP_SERVICE_CONTROL, req, sizeof req, body);
    if (rc != 0) return rc;
    // The size must match exactly: a 4-byte outcome, then the record from before the action, then
    // the one from after it.
    if (body.size() != rvw::SERVICE_CONTROL_REP_SIZE) return RVE_BAD_MESSAGE;
    out.outcome = get_be32(body.data());
    out.before = read_service(body.data() + 4);
    out.after = read_service(body.data() + 4 + rvw::SERVICE_REC_SIZE);
    return 0;
}

int agent_details_get(uint32_t q_handle, agent_details &out) {
    using rvw::agent_info_rec;
    std::vector<uint8_t> body;
    int rc = detail::call_on_queue(q_handle, rvw::OP_AGENT_INFO, nullptr, 0, body);
    if (rc != 0) return rc;
    // Checked before the first assignment, so out is unchanged on every error return.
    if (body.size() != rvw::AGENT_INFO_REC_SIZE) return RVE_BAD_MESSAGE;
    const uint8_t *p = body.data();
    out.pid = static_cast<int32_t>(get_be32(p + offsetof(agent_info_rec, pid)));
    out.slot = get_be32(p + offsetof(agent_info_rec, slot));
    out.on_sup = get_be32(p + offsetof(agent_info_rec, on_sup));
    out.sup_state = get_be32(p + offsetof(agent_info_rec, sup_state));
    out.slot_count = get_be32(p + offsetof(agent_info_rec, slot_count));
    out.embedded = get_be32(p + offsetof(agent_info_rec, embedded)) != 0;
    out.services = get_be32(p + offsetof(agent_info_rec, services));
    out.started_at = static_cast<int64_t>(get_be64(p + offsetof(agent_info_rec, started_at)));
    out.uptime_ms = get_be64(p + offsetof(agent_info_rec, uptime_ms));
    out.version = text_of(p + offsetof(agent_info_rec, version), rvw::AGENT_VERSION_SIZE);
    return 0;
}

int exit_log_list(uint32_t q_handle, uint32_t vdc, std::vector<exit_status_entry> &out) {
    using rvw::exit_rec;
    out.clear();
    // Paged as the services are: a total that changes or a page that brings nothing ends it as
    // a malformed answer rather than a loop.
    uint32_t total = 0;
    do {
        uint8_t req[rvw::EXIT_LOG_REQ_SIZE];
        put_be32(req + offsetof(rvw::exit_log_req, vdc), vdc);
        put_be32(req + offsetof(rvw::exit_log_req, first), static_cast<uint32_t>(out.size()));
        std::vector<uint8_t> body;
        int rc = detail::call_on_queue(q_handle, rvw::OP_EXIT_LOG, req, sizeof req, body);
        if (rc == 0 && (body.size() < 4 || (body.size() - 4) % rvw::EXIT_REC_SIZE != 0)) rc = RVE_BAD_MESSAGE;
        uint32_t now_total = rc == 0 ? get_be32(body.data()) : 0;
        size_t n = rc == 0 ? (body.size() - 4) / rvw::EXIT_REC_SIZE : 0;
        if (rc == 0 && ((!out.empty() && now_total != total) || out.size() + n > now_total ||
                        (n == 0 && out.size() < now_total)))
            rc = RVE_BAD_MESSAGE;
        if (rc != 0) {
            out.clear();
            return rc;
        }
        total = now_total;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t *p = body.data() + 4 + i * rvw::EXIT_REC_SIZE;
            exit_status_entry e;
            e.id = get_be64(p + offsetof(exit_rec, id));
            e.time = static_cast<int64_t>(get_be64(p + offsetof(exit_rec, time)));
            e.pid = static_cast<int32_t>(get_be32(p + offsetof(exit_rec, pid)));
            e.vdc = get_be32(p + offsetof(exit_rec, vdc));
            e.wait_status = static_cast<int32_t>(get_be32(p + offsetof(exit_rec, wait_status)));
            e.name = text_of(p + offsetof(exit_rec, name), rvw::SERVICE_NAME_SIZE);
            out.push_back(std::move(e));
        }
    } while (out.size() < total);
    return 0;
}

int cores_list(uint32_t q_handle, uint32_t node, std::vector<core_file> &out) {
    using rvw::core_rec;
    out.clear();
    uint32_t q = q_handle != RV_NO_QUEUE ? q_handle : mts_bind(2, 0xFFFFFFFFu, 0, "RVSH_CORES");
    if (q == RV_NO_QUEUE) return RVE_NO_AGENT;
    // Paged as the services are: a total that changes or a page that brings nothing ends it as
    // a malformed answer rather than a loop.
    uint32_t total = 0;
    int rc = 0;
    do {
        uint8_t req[4];
        put_be32(req, static_cast<uint32_t>(out.size()));
        std::vector<uint8_t> body;
        rc = detail::exchange_on_queue(q, rvw::OP_CORES, REQ_GET, 0, node, req, sizeof req, body);
        if (rc != 0) break;
        rc = RVE_BAD_MESSAGE;
        if (body.size() < 4 || (body.size() - 4) % rvw::CORE_REC_SIZE != 0) break;
        uint32_t now_total = get_be32(body.data());
        size_t n = (body.size() - 4) / rvw::CORE_REC_SIZE;
        if ((!out.empty() && now_total != total) || out.size() + n > now_total) break;
        total = now_total;
        if (n == 0 && out.size() < total) break;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t *p = body.data() + 4 + i * rvw::CORE_REC_SIZE;
            core_file c;
            c.service = text_of(p + offsetof(core_rec, service), rvw::SERVICE_NAME_SIZE);
            c.pid = static_cast<int32_t>(get_be32(p + offsetof(core_rec, pid)));
            c.time = static_cast<int64_t>(get_be64(p + offsetof(core_rec, time)));
            c.size = get_be64(p + offsetof(core_rec, size));
            c.path = text_of(p + offsetof(core_rec, path), rvw::CORE_PATH_SIZE);
            out.push_back(std::move(c));
        }
        rc = 0;
    } while (out.size() < total);
    if (q != q_handle) mts_unbind(q, 0);
    if (rc != 0) out.clear();
    return rc;
}

} // namespace rvp
