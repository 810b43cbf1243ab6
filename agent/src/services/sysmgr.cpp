// The system manager service, opcode 3621: the process listings (services/listings.cpp), the
// not-running list, the exit log by its cursor, and clearing the exit log.
#include "services.h"
#include "proc/proc.h"

#include <runview/platform.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace rva {

void read_info_req(const uint8_t *body, info_req &q) {
    q.cursor_a = get_be32(body + offsetof(sysmgr_info_req, cursor_a));
    q.cursor_b = get_be32(body + offsetof(sysmgr_info_req, cursor_b));
    q.info_type = get_be32(body + offsetof(sysmgr_info_req, info_type));
    q.vdc = get_be32(body + offsetof(sysmgr_info_req, vdc_id)) & 0xFFFFu;
    std::memcpy(q.name, body + offsetof(sysmgr_info_req, cursor_name), sizeof q.name - 1);
    q.name[sizeof q.name - 1] = '\0';
}

namespace {

uint32_t not_running(agent &a, const info_req &q, std::vector<uint8_t> &out) {
    std::vector<proc_info_rec> rows;
    build_not_running(a.proc, q.vdc, rows);
    size_t fit = rvw::WIRE_MAX_REP_BODY / PROC_INFO_REC_SIZE;
    if (rows.size() > fit) {
        log_line(a, "not-running list cut from %zu to %zu records", rows.size(), fit);
        rows.resize(fit);
    }
    out.resize(rows.size() * PROC_INFO_REC_SIZE);
    if (!rows.empty()) std::memcpy(out.data(), rows.data(), out.size());
    return 0;
}

bool log_matches(const exit_entry &e, const info_req &q) {
    if (q.vdc != 0 && e.vdc != q.vdc) return false;
    return q.info_type != INFO_LOG_PID || static_cast<uint32_t>(e.pid) == q.cursor_b;
}

// The path goes to the shell, which opens it as its user (root's too): only the entry's own file
// in the log folder, else none.
void put_log_record(std::vector<uint8_t> &out, const exit_entry &e, const log_folder &folder) {
    proc_log_rec h;
    std::memset(&h, 0, sizeof h);
    put_be32(&h.pid, static_cast<uint32_t>(e.pid));
    put_be32(&h.log_time, static_cast<uint32_t>(e.time));
    put_be32(&h.word8, static_cast<uint32_t>(e.wait_status));
    h.normal_exit = e.normal;
    h.stack = e.stack;
    h.core = e.core;
    std::string text = entry_text(e);
    std::memcpy(h.entry, text.data(), std::min(text.size(), sizeof h.entry - 1));
    std::string path = log_path_for_reply(folder, e);
    // A path that does not fit is left out whole: a cut one could name another file.
    if (path.size() > rvw::WIRE_MAX_REP_BODY - sizeof h - 1) path.clear();
    size_t path_len = path.size();
    out.resize(sizeof h + path_len + 1);
    std::memcpy(out.data(), &h, sizeof h);
    std::memcpy(out.data() + sizeof h, path.data(), path_len);
    out[sizeof h + path_len] = '\0';
}

// The entry after the cursor: the first one when the name is empty, else the first whose id
// is above the id in the name's prefix.
uint32_t page_log(agent &a, const info_req &q, std::vector<uint8_t> &out) {
    uint64_t after = 0;
    if (q.name[0] != '\0' && !entry_id_from_text(q.name, 64, after)) return 0;
    std::lock_guard<std::mutex> lock(a.sv.log.m);
    auto it = std::upper_bound(a.sv.log.entries.begin(), a.sv.log.entries.end(), after,
                               [](uint64_t id, const exit_entry &e) { return id < e.id; });
    for (; it != a.sv.log.entries.end(); ++it) {
        if (log_matches(*it, q)) {
            put_log_record(out, *it, a.sv.log.folder);
            return 0;
        }
    }
    return 0;
}

uint32_t clear_log(agent &a, const info_req &q, const caller_info &from) {
    if (!may_clear(a, from)) {
        peer_log(a, from, "refused: clear of the process log by uid %u (pid %d)",
                 static_cast<unsigned>(from.who.uid), static_cast<int>(from.who.pid));
        emit_refusal(a.ev, {"uid", std::to_string(from.who.uid)}, "clear of the process log: not root nor of the admin group");
        return RVE_NOT_PERMITTED;
    }
    // Memory and store change together under the log's lock: an exit being recorded meanwhile
    // is either cleared in both or kept in both. The files go after, and only from the folder.
    std::vector<exit_entry> gone;
    {
        std::lock_guard<std::mutex> lock(a.sv.log.m);
        std::vector<uint64_t> ids;
        for (const exit_entry &e : a.sv.log.entries) {
            if (log_matches(e, q)) ids.push_back(e.id);
        }
        if (!store_remove_exits(a.sv.db, ids)) {
            log_line(a, "could not clear %zu process log entries from the store: %s", ids.size(),
                     store_error(a.sv.db).c_str());
            return RVE_STORE_FAILED;
        }
        auto keep = std::stable_partition(a.sv.log.entries.begin(), a.sv.log.entries.end(),
                                          [&q](const exit_entry &e) { return !log_matches(e, q); });
        gone.assign(std::make_move_iterator(keep), std::make_move_iterator(a.sv.log.entries.end()));
        a.sv.log.entries.erase(keep, a.sv.log.entries.end());
    }
    for (const exit_entry &e : gone) remove_log_file(a.sv.log.folder, e);
    log_line(a, "uid %u cleared %zu process log entries (vdc %u%s)", static_cast<unsigned>(from.who.uid),
             gone.size(), q.vdc, q.info_type == INFO_LOG_PID ? ", one pid" : "");
    return 0;
}

} // namespace

bool may_clear(const agent &a, const caller_info &from) {
    // The agent's own user runs its services already: whoever started it may control them.
    if (from.who.uid == 0 || from.who.uid == geteuid()) return true;
    if (!a.cfg.has_admin_gid) return false;
    if (from.who.gid == a.cfg.admin_gid) return true;
    return std::find(from.groups.begin(), from.groups.end(), a.cfg.admin_gid) != from.groups.end();
}

uint32_t handle_sysmgr(agent &a, uint32_t req_kind, const uint8_t *body, size_t body_len,
                       const caller_info &from, std::vector<uint8_t> &out) {
    if (body_len != SYSMGR_INFO_REQ_SIZE) return RVE_BAD_REQUEST;
    info_req q;
    read_info_req(body, q);
    switch (q.info_type) {
    case INFO_PROCESSES:
    case INFO_CPU:
    case INFO_CPU_SORTED:
    case INFO_MEMORY:
        if (req_kind != REQ_GETNEXT && req_kind != rvw::REQ_GETBATCH) return RVE_BAD_REQUEST;
        return handle_listing(a, req_kind, q, from, out);
    case INFO_NOT_RUNNING:
        if (req_kind != REQ_GET) return RVE_BAD_REQUEST;
        return not_running(a, q, out);
    case INFO_LOG:
    case INFO_LOG_DETAILS:
    case INFO_LOG_PID:
        if (req_kind == REQ_GETNEXT) return page_log(a, q, out);
        if (req_kind == REQ_CLEAR && q.info_type != INFO_LOG) return clear_log(a, q, from);
        return RVE_BAD_REQUEST;
    default:
        return RVE_BAD_REQUEST;
    }
}

} // namespace rva
