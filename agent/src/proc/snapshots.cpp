// The table of live listing snapshots.
#include "snapshots.h"

#include <arpa/inet.h>

#include <random>

namespace rva {

void snapshot_keep(snapshot_table &t, const std::shared_ptr<snapshot> &s, proc_info_rec &first) {
    std::lock_guard<std::mutex> lock(t.m);
    if (t.next_id == 0) {
        // Ids of an earlier run of the agent should not name a snapshot of this one.
        std::random_device rd;
        t.next_id = (rd() & 0x7FFFFFFFu) | 1u;
    }
    steady::time_point now = steady::now();
    for (auto it = t.live.begin(); it != t.live.end();) {
        it = now - it->second->used > SNAPSHOT_IDLE ? t.live.erase(it) : std::next(it);
    }
    while (!t.live.empty() && t.live.size() >= t.cap) {
        auto oldest = t.live.begin();
        for (auto it = t.live.begin(); it != t.live.end(); ++it) {
            if (it->second->used < oldest->second->used) oldest = it;
        }
        t.live.erase(oldest);
    }
    do {
        s->id = t.next_id++;
    } while (s->id == 0 || t.live.count(s->id) != 0);
    s->used = now;
    for (proc_info_rec &row : s->rows) row.cursor_key = htonl(s->id);
    s->next = 1; // the first row is the answer of the request that took it
    first = s->rows.front();
    t.live.emplace(s->id, s);
    ++t.taken;
}

snapshot_usage snapshot_table_usage(snapshot_table &t) {
    std::lock_guard<std::mutex> lock(t.m);
    snapshot_usage u{t.live.size(), 0, t.taken};
    for (const auto &[id, s] : t.live) u.bytes += s->rows.size() * sizeof(proc_info_rec);
    return u;
}

page_result snapshot_next_row(snapshot_table &t, uint32_t id, uint32_t info_type, uint32_t vdc,
                              uint32_t after, proc_info_rec &out) {
    std::lock_guard<std::mutex> lock(t.m);
    auto it = t.live.find(id);
    if (it == t.live.end() || it->second->info_type != info_type || it->second->vdc != vdc)
        return PAGE_UNKNOWN;
    snapshot &s = *it->second;
    s.used = steady::now();
    uint32_t wire_pid = htonl(after);
    size_t at = s.next;
    // The listing normally goes on where it was; any other cursor is looked up.
    if (at == 0 || at > s.rows.size() || s.rows[at - 1].pid != wire_pid) {
        at = s.rows.size();
        for (size_t i = 0; i < s.rows.size(); ++i) {
            if (s.rows[i].pid == wire_pid) {
                at = i + 1;
                break;
            }
        }
    }
    if (at >= s.rows.size()) {
        t.live.erase(it);
        return PAGE_END;
    }
    out = s.rows[at];
    s.next = at + 1;
    return PAGE_ROW;
}

} // namespace rva
