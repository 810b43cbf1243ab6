// SQLite access for the events: every statement prepared, every value bound. A field list is
// kept as key US value RS ... (unit and record separators, which no field holds: emit_event's
// callers write printable text).
#include "event_store.h"

#include <sqlite3.h>

namespace rva {
namespace {

const char *const EVENTS_SCHEMA =
    "CREATE TABLE IF NOT EXISTS events("
    " seq INTEGER PRIMARY KEY, time_us INTEGER NOT NULL, kind TEXT NOT NULL,"
    " priority INTEGER NOT NULL, message TEXT NOT NULL, fields TEXT NOT NULL);";

constexpr char UNIT_SEP = '\x1f';
constexpr char RECORD_SEP = '\x1e';

struct statement {
    sqlite3_stmt *st = nullptr;
    statement(sqlite3 *db, const char *sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) st = nullptr;
    }
    ~statement() { sqlite3_finalize(st); }
    statement(const statement &) = delete;
    statement &operator=(const statement &) = delete;
};

std::string encode_fields(const std::vector<event_field> &fields) {
    std::string out;
    for (const event_field &f : fields) out += f.key + UNIT_SEP + f.value + RECORD_SEP;
    return out;
}

std::vector<event_field> decode_fields(const std::string &text) {
    std::vector<event_field> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(RECORD_SEP, at);
        if (end == std::string::npos) end = text.size();
        std::string one = text.substr(at, end - at);
        size_t sep = one.find(UNIT_SEP);
        if (sep != std::string::npos) out.push_back({one.substr(0, sep), one.substr(sep + 1)});
        at = end + 1;
    }
    return out;
}

std::string column(sqlite3_stmt *st, int col) {
    const unsigned char *t = sqlite3_column_text(st, col);
    return t != nullptr ? reinterpret_cast<const char *>(t) : "";
}

bool ensure_table(sqlite3 *db) { return sqlite3_exec(db, EVENTS_SCHEMA, nullptr, nullptr, nullptr) == SQLITE_OK; }

} // namespace

std::vector<event_record> events_store_load(store &s, size_t max) {
    std::vector<event_record> out;
    std::lock_guard<std::mutex> lock(s.m);
    if (s.db == nullptr || !ensure_table(s.db)) return out;
    statement q(s.db, "SELECT seq, time_us, kind, priority, message, fields FROM"
                      " (SELECT * FROM events ORDER BY seq DESC LIMIT ?) ORDER BY seq");
    if (q.st == nullptr) return out;
    sqlite3_bind_int64(q.st, 1, static_cast<sqlite3_int64>(max));
    while (sqlite3_step(q.st) == SQLITE_ROW) {
        event_record e;
        e.seq = static_cast<uint64_t>(sqlite3_column_int64(q.st, 0));
        e.time_us = sqlite3_column_int64(q.st, 1);
        uint32_t kind;
        if (!event_kind_named(column(q.st, 2), kind)) continue; // of a later version
        e.kind = kind;
        e.priority = sqlite3_column_int(q.st, 3);
        e.message = column(q.st, 4);
        e.fields = decode_fields(column(q.st, 5));
        out.push_back(std::move(e));
    }
    return out;
}

bool events_store_add(store &s, const std::vector<const event_record *> &es, uint64_t clear_below, size_t max) {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.db == nullptr) return true;
    if (!ensure_table(s.db) || sqlite3_exec(s.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    bool ok = true;
    if (clear_below != 0) {
        statement del(s.db, "DELETE FROM events WHERE seq < ?");
        ok = del.st != nullptr;
        if (ok) {
            sqlite3_bind_int64(del.st, 1, static_cast<sqlite3_int64>(clear_below));
            ok = sqlite3_step(del.st) == SQLITE_DONE;
        }
    }
    statement ins(s.db, "INSERT OR REPLACE INTO events(seq, time_us, kind, priority, message, fields)"
                        " VALUES(?, ?, ?, ?, ?, ?)");
    ok = ok && ins.st != nullptr;
    for (const event_record *e : es) {
        if (!ok) break;
        std::string fields = encode_fields(e->fields);
        sqlite3_reset(ins.st);
        sqlite3_bind_int64(ins.st, 1, static_cast<sqlite3_int64>(e->seq));
        sqlite3_bind_int64(ins.st, 2, e->time_us);
        sqlite3_bind_text(ins.st, 3, event_kind_of(e->kind).name, -1, SQLITE_STATIC);
        sqlite3_bind_int(ins.st, 4, e->priority);
        sqlite3_bind_text(ins.st, 5, e->message.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins.st, 6, fields.c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(ins.st) == SQLITE_DONE;
    }
    if (ok && !es.empty()) {
        statement trim(s.db, "DELETE FROM events WHERE seq <= (SELECT seq FROM events ORDER BY seq DESC"
                             " LIMIT 1 OFFSET ?)");
        ok = trim.st != nullptr;
        if (ok) {
            sqlite3_bind_int64(trim.st, 1, static_cast<sqlite3_int64>(max));
            ok = sqlite3_step(trim.st) == SQLITE_DONE;
        }
    }
    if (ok && sqlite3_exec(s.db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    sqlite3_exec(s.db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

} // namespace rva
