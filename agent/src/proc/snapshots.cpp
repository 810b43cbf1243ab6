// The agent's listing snapshots: keeping, paging, and the budgets of their memory.
#include "snapshots.h"

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <random>

namespace rva {
namespace {

size_t row_bytes(const rows_ptr &r) {
    return r != nullptr ? sizeof(row_set) + r->rows.capacity() * sizeof(proc_info_rec) : 0;
}

using table_filter = std::function<bool(const snapshot_table &)>;

// One row set held by the snapshots of some tables, when one of them last used it, and whether
// every one of them can go on without it (a listing by share cannot: it fails when dropped).
struct holding {
    const row_set *rows;
    size_t bytes;
    steady::time_point last;
    bool resumable;
};

std::vector<holding> holdings(const snapshot_store &st, const table_filter &in_scope) {
    std::vector<holding> out;
    for (const snapshot_table *t : st.tables) {
        if (!in_scope(*t)) continue;
        for (const auto &entry : t->live) {
            const snapshot &s = entry.second;
            if (s.rows == nullptr) continue; // an ended listing holds no rows
            const row_set *rows = s.rows.get();
            bool resumable = s.info_type != INFO_CPU_SORTED;
            auto it = std::find_if(out.begin(), out.end(), [rows](const holding &h) { return h.rows == rows; });
            if (it == out.end()) {
                out.push_back(holding{s.rows.get(), row_bytes(s.rows), s.used, resumable});
            } else {
                it->last = std::max(it->last, s.used);
                it->resumable = it->resumable && resumable;
            }
        }
    }
    return out;
}

// Drops the snapshots in scope whose rows are rows; how many.
size_t drop_rows(snapshot_store &st, const table_filter &in_scope, const row_set *rows) {
    size_t n = 0;
    for (snapshot_table *t : st.tables) {
        if (!in_scope(*t)) continue;
        for (auto it = t->live.begin(); it != t->live.end();) {
            if (it->second.rows.get() == rows) {
                it = t->live.erase(it);
                ++n;
            } else {
                ++it;
            }
        }
    }
    return n;
}

// The least recently used of h but kept, those that can go on after a drop before those that
// cannot; null when only kept is left.
const holding *first_to_drop(const std::vector<holding> &h, const row_set *kept) {
    const holding *pick = nullptr;
    for (const holding &x : h) {
        if (x.rows == kept) continue;
        bool better = pick == nullptr || (x.resumable && !pick->resumable) ||
                      (x.resumable == pick->resumable && x.last < pick->last);
        if (better) pick = &x;
    }
    return pick;
}

// Drops listings in scope until their rows fit budget, least recently used first among those
// that go on in a new snapshot when asked again (by pid), then those by share, which cannot;
// the rows of the listing just kept stay.
void keep_within(snapshot_store &st, const table_filter &in_scope, size_t budget, const row_set *kept) {
    for (;;) {
        std::vector<holding> h = holdings(st, in_scope);
        size_t sum = 0;
        for (const holding &x : h) sum += x.bytes;
        if (sum <= budget) return;
        const holding *drop = first_to_drop(h, kept);
        if (drop == nullptr) return;
        st.dropped += drop_rows(st, in_scope, drop->rows);
    }
}

void drop_idle(snapshot_store &st, steady::time_point now) {
    for (snapshot_table *t : st.tables) {
        for (auto it = t->live.begin(); it != t->live.end();)
            it = now - it->second.used > SNAPSHOT_IDLE ? t->live.erase(it) : std::next(it);
    }
}

// The next id (lock held): never 0, and not one of an earlier run of the agent.
uint32_t next_id(snapshot_store &st) {
    if (st.next_id == 0) {
        std::random_device rd;
        st.next_id = (rd() & 0x7FFFFFFFu) | 1u;
    }
    uint32_t id = st.next_id++;
    if (id == 0) id = st.next_id++;
    return id;
}

} // namespace

void snapshot_pass_begins(snapshot_store &st, size_t coming) {
    std::lock_guard<std::mutex> lock(st.m);
    size_t ahead = st.reading_bytes + coming;
    keep_within(st, [](const snapshot_table &) { return true; }, st.budget_bytes > ahead ? st.budget_bytes - ahead : 0,
                nullptr);
    st.reading_bytes += coming;
}

void snapshot_pass_ends(snapshot_store &st, size_t coming) {
    std::lock_guard<std::mutex> lock(st.m);
    st.reading_bytes -= std::min(coming, st.reading_bytes);
}

uint32_t snapshot_new_id(snapshot_store &st) {
    std::lock_guard<std::mutex> lock(st.m);
    ++st.taken;
    return next_id(st);
}

snapshot_table::~snapshot_table() {
    if (store == nullptr) return;
    std::lock_guard<std::mutex> lock(store->m);
    store->tables.erase(std::remove(store->tables.begin(), store->tables.end(), this), store->tables.end());
    live.clear();
}

uint32_t snapshot_keep(snapshot_store &st, snapshot_table &t, uid_t uid, bool privileged,
                       uint32_t info_type, uint32_t vdc, uint32_t node, rows_ptr rows) {
    std::lock_guard<std::mutex> lock(st.m);
    if (t.store == nullptr) {
        t.store = &st;
        t.uid = uid;
        t.privileged = privileged;
        st.tables.push_back(&t);
    }
    steady::time_point now = steady::now();
    drop_idle(st, now);
    while (!t.live.empty() && t.live.size() >= t.cap) {
        auto oldest = t.live.begin();
        for (auto it = t.live.begin(); it != t.live.end(); ++it) {
            if (it->second.used < oldest->second.used) oldest = it;
        }
        t.live.erase(oldest);
    }
    snapshot s;
    do {
        s.id = next_id(st);
    } while (t.live.count(s.id) != 0);
    s.info_type = info_type;
    s.vdc = vdc;
    s.node = node;
    s.rows = std::move(rows);
    s.next = 0;
    s.used = now;
    const row_set *kept = s.rows.get();
    uint32_t id = s.id;
    t.live.emplace(id, std::move(s));
    ++st.taken;
    if (!t.privileged) {
        keep_within(st, [&t](const snapshot_table &o) { return !o.privileged && o.uid == t.uid; },
                    st.budget_per_uid_bytes, kept);
    }
    // Room stays for the passes being read.
    keep_within(st, [](const snapshot_table &) { return true; },
                st.budget_bytes > st.reading_bytes ? st.budget_bytes - st.reading_bytes : 0, kept);
    return id;
}

page_result snapshot_page(snapshot_store &st, snapshot_table &t, uint32_t id, uint32_t info_type,
                          uint32_t vdc, uint32_t node, uint32_t after, size_t max_rows,
                          bool drop_at_end, std::vector<proc_info_rec> &out, bool &end) {
    end = false;
    std::lock_guard<std::mutex> lock(st.m);
    auto it = t.live.find(id);
    if (it == t.live.end() || it->second.info_type != info_type || it->second.vdc != vdc ||
        it->second.node != node)
        return PAGE_UNKNOWN;
    snapshot &s = it->second;
    s.used = steady::now();
    if (s.rows == nullptr) {
        // Ended already: a client that lost the last batch asks again and learns the end.
        t.live.erase(it);
        end = true;
        return PAGE_END;
    }
    const std::vector<proc_info_rec> &rows = s.rows->rows;
    uint32_t wire_pid = htonl(after);
    size_t at = s.next;
    // The listing normally goes on where it was (from the first row at first); any other
    // cursor is looked up.
    if (at == 0 && after == 0) {
        at = 0;
    } else if (at == 0 || at > rows.size() || rows[at - 1].pid != wire_pid) {
        at = rows.size();
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].pid == wire_pid) {
                at = i + 1;
                break;
            }
        }
    }
    if (at >= rows.size()) {
        t.live.erase(it);
        end = true;
        return PAGE_END;
    }
    size_t n = std::min(max_rows, rows.size() - at);
    uint32_t key = htonl(id);
    for (size_t i = at; i < at + n; ++i) {
        out.push_back(rows[i]);
        out.back().cursor_key = key;
    }
    s.next = at + n;
    end = s.next >= rows.size();
    // Its rows go at once; the name stays until asked once more (or idle, or over the cap), so
    // that a batch lost on the client's side still ends the listing, not a new one.
    if (end && drop_at_end) s.rows.reset();
    return PAGE_ROW;
}

snapshot_usage snapshot_store_usage(snapshot_store &st) {
    std::lock_guard<std::mutex> lock(st.m);
    snapshot_usage u{0, 0, st.taken, st.dropped};
    for (const snapshot_table *t : st.tables) u.live += t->live.size();
    for (const holding &h : holdings(st, [](const snapshot_table &) { return true; })) u.bytes += h.bytes;
    return u;
}

} // namespace rva
