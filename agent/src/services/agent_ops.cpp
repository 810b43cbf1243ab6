// The shell's own requests beside the library's: the managed services as an operator sees them,
// their start, stop and restart by an admin, which agent this is, its kept cores, and how the
// processes of its exit log ended.
#include "services.h"
#include "supervise/supervise.h"

#include <runview/rv_errors.h>
#include <runview/wire.h>
#include <runview_version.h>

#include <algorithm>
#include <cstring>
#include <sys/utsname.h>
#include <unistd.h>

namespace rva {
namespace {

// Answers three opcodes: the paged list of managed services, a start, stop or restart of one, and
// the agent's own identity. Control arrives from handle_platform's default case into
// handle_agent_ops, which picks the method; that method returns the reply status and fills out
// with fixed-size big-endian records. The list and the control reply share one service record
// layout, written by put_service. A control request is checked for form, then for services, then
// for permission, before the supervisor is asked. Text fields go through put_text, which zeroes
// the field and cuts the text to leave a terminating zero.
void put_text(uint8_t *field, size_t size, const std::string &text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// Fills exactly one record at p, so the caller must have SERVICE_REC_SIZE bytes there. Signed
// values such as pids and times are cast with their bits kept; the reader has to turn them back.
void put_service(uint8_t *p, const service_status &st) {
    using rvw::service_rec;
    std::memset(p, 0, rvw::SERVICE_REC_SIZE);
    put_text(p + offsetof(service_rec, name), rvw::SERVICE_NAME_SIZE, st.name);
    put_be32(p + offsetof(service_rec, vdc), st.vdc);
    put_be32(p + offsetof(service_rec, type), st.type);
    put_be32(p + offsetof(service_rec, state), st.state);
    put_be32(p + offsetof(service_rec, pid), static_cast<uint32_t>(st.pid));
    put_be32(p + offsetof(service_rec, start_count), st.start_count);
    put_be32(p + offsetof(service_rec, restart), st.restart);
    put_be32(p + offsetof(service_rec, max_restarts), st.max_restarts);
    put_be32(p + offsetof(service_rec, restarts), st.restarts);
    put_be32(p + offsetof(service_rec, uptime_s), st.uptime_s);
    put_be64(p + offsetof(service_rec, started_at), static_cast<uint64_t>(st.started_at));
    put_be32(p + offsetof(service_rec, restart_in_ms), st.restart_in_ms);
    // The exit fields below are written whether or not an exit was seen, so only the flag tells an
    // exit status of 0 from no exit at all.
    uint32_t flags = (st.has_exit ? rvw::SERVICE_EXIT_SEEN : 0u) |
                     (st.exit_by_request ? rvw::SERVICE_EXIT_BY_REQUEST : 0u);
    put_be32(p + offsetof(service_rec, exit_flags), flags);
    put_be32(p + offsetof(service_rec, exit_pid), static_cast<uint32_t>(st.exit_pid));
    put_be32(p + offsetof(service_rec, exit_status), static_cast<uint32_t>(st.exit_status));
    put_be64(p + offsetof(service_rec, exit_time), static_cast<uint64_t>(st.exit_time));
}

// From the first index on, as many as fit one reply; the total first, so the shell knows
// whether to ask again.
uint32_t list_services(agent &a, const uint8_t *body, size_t len, std::vector<uint8_t> &out) {
    if (len != 4) return RVE_BAD_REQUEST;
    uint32_t first = get_be32(body);
    std::vector<service_status> all = supervisor_status(a.sv.sup);
    size_t from = first < all.size() ? first : all.size();
    size_t n = std::min(all.size() - from, rvw::SERVICES_PER_REPLY);
    out.assign(4 + n * rvw::SERVICE_REC_SIZE, 0);
    put_be32(out.data(), static_cast<uint32_t>(all.size()));
    for (size_t i = 0; i < n; ++i) put_service(out.data() + 4 + i * rvw::SERVICE_REC_SIZE, all[from + i]);
    return 0;
}

// The cores kept for crashed services, from the first index on, as many as fit one reply; the
// total first. Only the files' names and sizes travel, never their contents.
uint32_t list_cores(agent &a, const uint8_t *body, size_t len, std::vector<uint8_t> &out) {
    using rvw::core_rec;
    if (len != 4) return RVE_BAD_REQUEST;
    uint32_t first = get_be32(body);
    std::vector<kept_core_file> all;
    if (a.persist && !a.state_dir.empty()) all = list_kept_cores(a.state_dir + "/cores");
    size_t from = first < all.size() ? first : all.size();
    size_t n = std::min(all.size() - from, rvw::CORES_PER_REPLY);
    out.assign(4 + n * rvw::CORE_REC_SIZE, 0);
    put_be32(out.data(), static_cast<uint32_t>(all.size()));
    for (size_t i = 0; i < n; ++i) {
        const kept_core_file &k = all[from + i];
        uint8_t *p = out.data() + 4 + i * rvw::CORE_REC_SIZE;
        put_text(p + offsetof(core_rec, service), rvw::SERVICE_NAME_SIZE, k.service);
        put_be32(p + offsetof(core_rec, pid), static_cast<uint32_t>(k.pid));
        put_be64(p + offsetof(core_rec, time), static_cast<uint64_t>(k.time));
        put_be64(p + offsetof(core_rec, size), k.size);
        put_text(p + offsetof(core_rec, path), rvw::CORE_PATH_SIZE, k.path);
    }
    return 0;
}

// The exit log's entries of one VDC (0: every VDC) from the first index on, as many as fit one
// reply; the total first. What the process log records leave out: how each process ended.
uint32_t list_exits(agent &a, const uint8_t *body, size_t len, std::vector<uint8_t> &out) {
    using rvw::exit_rec;
    if (len != rvw::EXIT_LOG_REQ_SIZE) return RVE_BAD_REQUEST;
    uint32_t vdc = get_be32(body + offsetof(rvw::exit_log_req, vdc));
    uint32_t first = get_be32(body + offsetof(rvw::exit_log_req, first));
    std::lock_guard<std::mutex> lock(a.sv.log.m);
    std::vector<const exit_entry *> all;
    for (const exit_entry &e : a.sv.log.entries) {
        if (vdc == 0 || e.vdc == vdc) all.push_back(&e);
    }
    size_t from = first < all.size() ? first : all.size();
    size_t n = std::min(all.size() - from, rvw::EXITS_PER_REPLY);
    out.assign(4 + n * rvw::EXIT_REC_SIZE, 0);
    put_be32(out.data(), static_cast<uint32_t>(all.size()));
    for (size_t i = 0; i < n; ++i) {
        const exit_entry &e = *all[from + i];
        uint8_t *p = out.data() + 4 + i * rvw::EXIT_REC_SIZE;
        put_be64(p + offsetof(exit_rec, id), e.id);
        put_be64(p + offsetof(exit_rec, time), static_cast<uint64_t>(e.time));
        put_be32(p + offsetof(exit_rec, pid), static_cast<uint32_t>(e.pid));
        put_be32(p + offsetof(exit_rec, vdc), e.vdc);
        put_be32(p + offsetof(exit_rec, wait_status), static_cast<uint32_t>(e.wait_status));
        put_text(p + offsetof(exit_rec, name), rvw::SERVICE_NAME_SIZE, e.name);
    }
    return 0;
}

// The recent events, from the first index on, as many as fit one reply; the total first.
uint32_t list_events(agent &a, const uint8_t *body, size_t len, std::vector<uint8_t> &out) {
    using rvw::event_rec;
    if (len != 4) return RVE_BAD_REQUEST;
    uint32_t first = get_be32(body);
    std::vector<event_record> all = events_recent(a.ev);
    size_t from = first < all.size() ? first : all.size();
    size_t n = std::min(all.size() - from, rvw::EVENTS_PER_REPLY);
    out.assign(4 + n * rvw::EVENT_REC_SIZE, 0);
    put_be32(out.data(), static_cast<uint32_t>(all.size()));
    for (size_t i = 0; i < n; ++i) {
        const event_record &e = all[from + i];
        uint8_t *p = out.data() + 4 + i * rvw::EVENT_REC_SIZE;
        put_be64(p + offsetof(event_rec, seq), e.seq);
        put_be64(p + offsetof(event_rec, time_us), static_cast<uint64_t>(e.time_us));
        put_be32(p + offsetof(event_rec, priority), static_cast<uint32_t>(e.priority));
        put_text(p + offsetof(event_rec, kind), rvw::EVENT_KIND_SIZE, event_kind_of(e.kind).name);
        put_text(p + offsetof(event_rec, message), rvw::EVENT_MESSAGE_SIZE, e.message);
        std::string fields;
        for (const event_field &f : e.fields) fields += (fields.empty() ? "" : " ") + f.key + "=" + f.value;
        put_text(p + offsetof(event_rec, fields), rvw::EVENT_FIELDS_SIZE, fields);
    }
    return 0;
}

// The caller's text as the log may show it: no line end or control character of theirs in it.
std::string printable(const std::string &text) {
    std::string out = text;
    for (char &c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    }
    return out;
}

const char *action_name(uint32_t action) {
    switch (action) {
    case rvw::SERVICE_START: return "start";
    case rvw::SERVICE_STOP: return "stop";
    default: return "restart";
    }
}

uint32_t clear_events(agent &a, size_t len, const caller_info &from) {
    if (len != 0) return RVE_BAD_REQUEST;
    if (!may_clear(a, from)) {
        peer_log(a, from, "refused: clear of the event log by uid %u (pid %d)", static_cast<unsigned>(from.who.uid),
                 static_cast<int>(from.who.pid));
        emit_refusal(a.ev, {"uid", std::to_string(from.who.uid)}, "clear logging: not root, the agent's user nor of the admin group");
        return RVE_NOT_PERMITTED;
    }
    events_clear(a.ev);
    return 0;
}

// What show tech-support takes from the agent itself: where it keeps its state (the archive's
// default folder) and its configuration without secrets. Admins only: the configuration names
// files and users an operator outside the admin group has no business with.
uint32_t support_config(agent &a, size_t len, const caller_info &from, std::vector<uint8_t> &out) {
    if (len != 0) return RVE_BAD_REQUEST;
    if (!may_clear(a, from)) {
        emit_refusal(a.ev, {"uid", std::to_string(from.who.uid)}, "show tech-support: not root, the agent's user nor of the admin group");
        return RVE_NOT_PERMITTED;
    }
    std::string text, err;
    if (!config_without_secrets(a.config_path, text, err)) text = "# cannot read the configuration: " + err + "\n";
    std::string body = (a.persist ? a.state_dir : std::string()) + '\0' + text;
    if (body.size() > rvw::WIRE_MAX_REP_BODY) body.resize(rvw::WIRE_MAX_REP_BODY);
    out.assign(body.begin(), body.end());
    return 0;
}

// Only root, the agent's own user or the admin group, as for clearing the exit log: the peer's
// credentials decide.
uint32_t control_service(agent &a, const uint8_t *body, size_t len, const caller_info &from,
                         std::vector<uint8_t> &out) {
    if (len != rvw::SERVICE_CONTROL_REQ_SIZE) return RVE_BAD_REQUEST;
    uint32_t action = get_be32(body + offsetof(rvw::service_control_req, action));
    if (action != rvw::SERVICE_START && action != rvw::SERVICE_STOP && action != rvw::SERVICE_RESTART)
        return RVE_BAD_REQUEST;
    const char *raw = reinterpret_cast<const char *>(body + offsetof(rvw::service_control_req, name));
    std::string name(raw, strnlen(raw, rvw::SERVICE_NAME_SIZE));
    if (name.empty() || name.size() >= rvw::SERVICE_NAME_SIZE) return RVE_BAD_REQUEST;
    // An agent without services (the one inside rvsh) has nothing to control, nor to keep from
    // anyone: the name is simply not there.
    if (a.cfg.services.empty()) return RVE_NOT_FOUND;
    // Whether the name is one of them comes first: every caller may list the services anyway.
    bool known = std::any_of(a.cfg.services.begin(), a.cfg.services.end(),
                             [&name](const service_config &s) { return s.name == name; });
    if (!known) return RVE_NOT_FOUND;
    if (!may_clear(a, from)) {
        peer_log(a, from, "refused: %s of service %s by uid %u (pid %d)", action_name(action),
                 printable(name).c_str(), static_cast<unsigned>(from.who.uid), static_cast<int>(from.who.pid));
        emit_refusal(a.ev, {"uid", std::to_string(from.who.uid)},
                     std::string(action_name(action)) + " of service " + printable(name) + ": not root nor of the admin group");
        return RVE_NOT_PERMITTED;
    }
    control_action what = action == rvw::SERVICE_START  ? CONTROL_START
                          : action == rvw::SERVICE_STOP ? CONTROL_STOP
                                                        : CONTROL_RESTART;
    std::string who = "uid " + std::to_string(from.who.uid) + " (pid " + std::to_string(from.who.pid) + ")";
    service_status before{}, after{};
    uint32_t outcome = 0;
    switch (supervisor_control(a.sv.sup, name, what, who, before, after)) {
    case CONTROL_DONE:
        outcome = rvw::SERVICE_CONTROL_DONE;
        emit_event(a.ev, what == CONTROL_START ? EV_OPERATOR_START : what == CONTROL_STOP ? EV_OPERATOR_STOP : EV_OPERATOR_RESTART,
                   "service " + name + ": " + action_name(action) + " by " + who,
                   {{"service", name}, {"who", who}, {"uid", std::to_string(from.who.uid)}});
        break;
    case CONTROL_ALREADY: outcome = rvw::SERVICE_CONTROL_ALREADY; break;
    case CONTROL_FAILED: outcome = rvw::SERVICE_CONTROL_FAILED; break;
    case CONTROL_NOT_FOUND: return RVE_NOT_FOUND;
    case CONTROL_UNAVAILABLE: return RVE_UNAVAILABLE;
    }
    out.assign(rvw::SERVICE_CONTROL_REP_SIZE, 0);
    put_be32(out.data(), outcome);
    put_service(out.data() + 4, before);
    put_service(out.data() + 4 + rvw::SERVICE_REC_SIZE, after);
    return 0;
}

uint32_t agent_info(agent &a, std::vector<uint8_t> &out) {
    using rvw::agent_info_rec;
    int64_t started_at;
    steady::time_point started_mono;
    {
        std::lock_guard<std::mutex> lock(a.start_m);
        started_at = a.started_at;
        started_mono = a.started_mono;
    }
    uint32_t slot_count;
    {
        std::lock_guard<std::mutex> lock(a.hooks.m);
        slot_count = a.hooks.directory != nullptr ? a.hooks.slot_count : 1;
    }
    auto up = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - started_mono).count();
    out.assign(rvw::AGENT_INFO_REC_SIZE, 0);
    uint8_t *p = out.data();
    put_be32(p + offsetof(agent_info_rec, pid), static_cast<uint32_t>(getpid()));
    put_be32(p + offsetof(agent_info_rec, slot), a.cfg.slot);
    // As OP_ROLE answers.
    uint32_t on_sup, sup_state;
    agent_role_now(a, on_sup, sup_state);
    put_be32(p + offsetof(agent_info_rec, on_sup), on_sup);
    put_be32(p + offsetof(agent_info_rec, sup_state), sup_state);
    put_be32(p + offsetof(agent_info_rec, slot_count), slot_count);
    put_be32(p + offsetof(agent_info_rec, embedded), a.embedded ? 1u : 0u);
    put_be32(p + offsetof(agent_info_rec, services), static_cast<uint32_t>(a.cfg.services.size()));
    put_be64(p + offsetof(agent_info_rec, started_at), static_cast<uint64_t>(started_at));
    put_be64(p + offsetof(agent_info_rec, uptime_ms), static_cast<uint64_t>(up < 0 ? 0 : up));
    put_text(p + offsetof(agent_info_rec, version), rvw::AGENT_VERSION_SIZE, RUNVIEW_VERSION_TEXT);
    put_be64(p + offsetof(agent_info_rec, events_sent), a.ev.sent.load());
    put_be64(p + offsetof(agent_info_rec, events_dropped),
             a.ev.dropped_queue.load() + a.ev.dropped_send.load() + a.ev.dropped_rate.load());
    char host[rvw::AGENT_HOST_SIZE] = {};
    gethostname(host, sizeof host - 1);
    put_text(p + offsetof(agent_info_rec, host), rvw::AGENT_HOST_SIZE, host);
    utsname u{};
    if (uname(&u) == 0)
        put_text(p + offsetof(agent_info_rec, kernel), rvw::AGENT_KERNEL_SIZE,
                 std::string(u.sysname) + " " + u.release + " " + u.version);
    return 0;
}

} // namespace

bool handle_agent_ops(agent &a, uint32_t opcode, const uint8_t *body, size_t len, const caller_info &from,
                      uint32_t &status, std::vector<uint8_t> &out) {
    switch (opcode) {
    case rvw::OP_SERVICES: status = list_services(a, body, len, out); return true;
    case rvw::OP_SERVICE_CONTROL: status = control_service(a, body, len, from, out); return true;
    case rvw::OP_CORES: status = list_cores(a, body, len, out); return true;
    case rvw::OP_EXIT_LOG: status = list_exits(a, body, len, out); return true;
    case rvw::OP_EVENTS: status = list_events(a, body, len, out); return true;
    case rvw::OP_EVENTS_CLEAR: status = clear_events(a, len, from); return true;
    case rvw::OP_SUPPORT_CONFIG: status = support_config(a, len, from, out); return true;
    case rvw::OP_AGENT_INFO:
        status = len == 0 ? agent_info(a, out) : static_cast<uint32_t>(RVE_BAD_REQUEST);
        return true;
    default: return false;
    }
}

} // namespace rva
