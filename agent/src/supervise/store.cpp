// SQLite access: every statement prepared, every value bound, never put into SQL text.
#include "store.h"

#include <sqlite3.h>

namespace rva {
namespace {

const char *const SCHEMA =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS exit_log("
    " id INTEGER PRIMARY KEY, pid INTEGER NOT NULL, time INTEGER NOT NULL, vdc INTEGER NOT NULL,"
    " wait_status INTEGER NOT NULL, normal INTEGER NOT NULL, stack INTEGER NOT NULL,"
    " core INTEGER NOT NULL, name TEXT NOT NULL, path TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cpu_history("
    " scale INTEGER NOT NULL, idx INTEGER NOT NULL, avg INTEGER NOT NULL, max INTEGER NOT NULL,"
    " PRIMARY KEY(scale, idx));";

// A prepared statement that finalizes itself.
struct stmt {
    sqlite3_stmt *st = nullptr;
    stmt(sqlite3 *db, const char *sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) st = nullptr;
    }
    ~stmt() { sqlite3_finalize(st); }
    stmt(const stmt &) = delete;
    stmt &operator=(const stmt &) = delete;
};

std::string column_text(sqlite3_stmt *st, int col) {
    const unsigned char *t = sqlite3_column_text(st, col);
    return t != nullptr ? reinterpret_cast<const char *>(t) : "";
}

} // namespace

bool store_open(store &s, const std::string &path, std::string &err) {
    std::lock_guard<std::mutex> lock(s.m);
    if (sqlite3_open_v2(path.c_str(), &s.db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
                            SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        err = path + ": " + (s.db != nullptr ? sqlite3_errmsg(s.db) : "cannot open");
        sqlite3_close(s.db);
        s.db = nullptr;
        return false;
    }
    sqlite3_busy_timeout(s.db, 2000);
    char *msg = nullptr;
    if (sqlite3_exec(s.db, SCHEMA, nullptr, nullptr, &msg) != SQLITE_OK) {
        err = path + ": " + (msg != nullptr ? msg : "cannot create the tables");
        sqlite3_free(msg);
        sqlite3_close(s.db);
        s.db = nullptr;
        return false;
    }
    return true;
}

void store_close(store &s) {
    std::lock_guard<std::mutex> lock(s.m);
    sqlite3_close(s.db);
    s.db = nullptr;
}

std::vector<exit_entry> store_load_exits(store &s) {
    std::vector<exit_entry> out;
    std::lock_guard<std::mutex> lock(s.m);
    if (s.db == nullptr) return out;
    stmt q(s.db, "SELECT id, pid, time, vdc, wait_status, normal, stack, core, name, path "
                 "FROM exit_log ORDER BY id");
    while (q.st != nullptr && sqlite3_step(q.st) == SQLITE_ROW) {
        exit_entry e;
        e.id = static_cast<uint64_t>(sqlite3_column_int64(q.st, 0));
        e.pid = sqlite3_column_int(q.st, 1);
        e.time = sqlite3_column_int64(q.st, 2);
        e.vdc = static_cast<uint32_t>(sqlite3_column_int64(q.st, 3));
        e.wait_status = sqlite3_column_int(q.st, 4);
        e.normal = sqlite3_column_int(q.st, 5) != 0;
        e.stack = sqlite3_column_int(q.st, 6) != 0;
        e.core = sqlite3_column_int(q.st, 7) != 0;
        e.name = column_text(q.st, 8);
        e.path = column_text(q.st, 9);
        out.push_back(std::move(e));
    }
    return out;
}

bool store_add_exit(store &s, const exit_entry &e) {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.db == nullptr) return true;
    stmt q(s.db, "INSERT OR REPLACE INTO exit_log(id, pid, time, vdc, wait_status, normal, stack,"
                 " core, name, path) VALUES(?,?,?,?,?,?,?,?,?,?)");
    if (q.st == nullptr) return false;
    sqlite3_bind_int64(q.st, 1, static_cast<sqlite3_int64>(e.id));
    sqlite3_bind_int(q.st, 2, e.pid);
    sqlite3_bind_int64(q.st, 3, e.time);
    sqlite3_bind_int64(q.st, 4, e.vdc);
    sqlite3_bind_int(q.st, 5, e.wait_status);
    sqlite3_bind_int(q.st, 6, e.normal);
    sqlite3_bind_int(q.st, 7, e.stack);
    sqlite3_bind_int(q.st, 8, e.core);
    sqlite3_bind_text(q.st, 9, e.name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q.st, 10, e.path.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(q.st) == SQLITE_DONE;
}

bool store_remove_exits(store &s, const std::vector<uint64_t> &ids) {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.db == nullptr || ids.empty()) return true;
    sqlite3_exec(s.db, "BEGIN", nullptr, nullptr, nullptr);
    bool ok = true;
    {
        stmt q(s.db, "DELETE FROM exit_log WHERE id = ?");
        for (uint64_t id : ids) {
            if (q.st == nullptr) {
                ok = false;
                break;
            }
            sqlite3_bind_int64(q.st, 1, static_cast<sqlite3_int64>(id));
            ok = sqlite3_step(q.st) == SQLITE_DONE && ok;
            sqlite3_reset(q.st);
        }
    }
    sqlite3_exec(s.db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    return ok;
}

std::vector<history_point> store_load_history(store &s) {
    std::vector<history_point> out;
    std::lock_guard<std::mutex> lock(s.m);
    if (s.db == nullptr) return out;
    const int limits[2] = {HIST_MINUTES, HIST_HOURS};
    for (int scale = 0; scale < 2; ++scale) {
        stmt q(s.db, "SELECT idx, avg, max FROM (SELECT idx, avg, max FROM cpu_history "
                     "WHERE scale = ? ORDER BY idx DESC LIMIT ?) ORDER BY idx");
        if (q.st == nullptr) continue;
        sqlite3_bind_int(q.st, 1, scale);
        sqlite3_bind_int(q.st, 2, limits[scale]);
        while (sqlite3_step(q.st) == SQLITE_ROW) {
            out.push_back({scale, sqlite3_column_int64(q.st, 0), sqlite3_column_int(q.st, 1),
                           sqlite3_column_int(q.st, 2)});
        }
    }
    return out;
}

bool store_add_history(store &s, const history_point &p) {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.db == nullptr) return true;
    stmt q(s.db, "INSERT OR REPLACE INTO cpu_history(scale, idx, avg, max) VALUES(?,?,?,?)");
    if (q.st == nullptr) return false;
    sqlite3_bind_int(q.st, 1, p.scale);
    sqlite3_bind_int64(q.st, 2, p.index);
    sqlite3_bind_int(q.st, 3, p.avg);
    sqlite3_bind_int(q.st, 4, p.max);
    bool ok = sqlite3_step(q.st) == SQLITE_DONE;
    // Only what the graphs can show is kept.
    stmt trim(s.db, "DELETE FROM cpu_history WHERE scale = ? AND idx <= ?");
    if (trim.st != nullptr) {
        sqlite3_bind_int(trim.st, 1, p.scale);
        sqlite3_bind_int64(trim.st, 2, p.index - (p.scale == 0 ? HIST_MINUTES : HIST_HOURS));
        sqlite3_step(trim.st);
    }
    return ok;
}

} // namespace rva
