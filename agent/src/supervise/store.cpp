// SQLite access: every statement prepared, every value bound, never put into SQL text.
#include "store.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rva {
namespace {

// The journal is checkpointed every 32 pages and cut back to 128 KiB after, so that it never
// grows to fill a small disk (the default lets it reach 4 MiB and keep that size).
const char *const SCHEMA =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA wal_autocheckpoint=32;"
    "PRAGMA journal_size_limit=131072;"
    "CREATE TABLE IF NOT EXISTS exit_log("
    " id INTEGER PRIMARY KEY, pid INTEGER NOT NULL, time INTEGER NOT NULL, vdc INTEGER NOT NULL,"
    " wait_status INTEGER NOT NULL, normal INTEGER NOT NULL, stack INTEGER NOT NULL,"
    " core INTEGER NOT NULL, name TEXT NOT NULL, path TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cpu_history("
    " scale INTEGER NOT NULL, idx INTEGER NOT NULL, avg INTEGER NOT NULL, max INTEGER NOT NULL,"
    " PRIMARY KEY(scale, idx));"
    // The minute and hour being collected, with their seconds so far: a restart goes on with
    // them, or finishes them.
    "CREATE TABLE IF NOT EXISTS cpu_open("
    " scale INTEGER PRIMARY KEY, idx INTEGER NOT NULL, total INTEGER NOT NULL,"
    " seconds INTEGER NOT NULL, max INTEGER NOT NULL);"
    // next_exit_id: the id the next exit gets, so that no id is used twice, also after the
    // newest entries were cleared.
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);";

// Ids the store promises ahead of the next one: an agent killed while its disk was full (its
// ids handed out but never stored) starts again above every id it could have shown, unless it
// showed more than this many exits meanwhile.
constexpr uint64_t ID_RESERVE = 4096;

// The store holds what services' exits said: for the agent's user alone.
constexpr mode_t STORE_MODE = 0600;

// A prepared statement that finalizes itself.
struct stmt {
    sqlite3_stmt *st = nullptr;
    stmt(sqlite3 *db, const char *sql) {
        // A failed prepare shows only as a null st, so users test st before they bind or step. The
        // destructor needs no such test, since finalizing null does nothing.
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) st = nullptr;
    }
    ~stmt() { sqlite3_finalize(st); }
    // A copy would finalize the same statement a second time.
    stmt(const stmt &) = delete;
    stmt &operator=(const stmt &) = delete;
};

std::string column_text(sqlite3_stmt *st, int col) {
    const unsigned char *t = sqlite3_column_text(st, col);
    // SQLite returns null for an SQL NULL or when it runs out of memory, and a std::string must
    // not be built from a null pointer.
    return t != nullptr ? reinterpret_cast<const char *>(t) : "";
}

// Makes the database file (or checks the one there) before SQLite opens it: a regular file of
// the agent's user, not a symbolic link, mode 0600; so are its WAL and shared-memory files when
// they exist (SQLite makes them with the database's mode).
bool prepare_file(const std::string &path, bool create, std::string &err) {
    // O_NONBLOCK keeps a special file at this path from stalling the open before its type can be
    // checked below.
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0),
                  STORE_MODE);
    if (fd < 0) {
        // A missing side file is normal, as SQLite creates it when needed; only the database
        // itself is created here.
        if (!create && errno == ENOENT) return true;
        err = path + (errno == ELOOP ? ": a symbolic link, not followed" : std::string(": ") + std::strerror(errno));
        return false;
    }
    struct stat st;
    // Asks the open descriptor, not the path, so the answers are about the very file whose mode is
    // changed below.
    bool ok = fstat(fd, &st) == 0;
    if (ok && (!S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
        err = path + ": not a regular file of the agent's uid " + std::to_string(geteuid());
        // The mask takes in the set-id and sticky bits too. A file found with 0644 is brought to
        // 0600, as is a new one whose mode the umask narrowed.
        ok = false;
    } else if (ok && (st.st_mode & 07777) != STORE_MODE && fchmod(fd, STORE_MODE) != 0) {
        err = path + ": cannot set its mode: " + std::strerror(errno);
        ok = false;
    }
    // Has to happen before SQLite opens the file: closing any descriptor of a file drops the POSIX
    // locks the process holds on it.
    close(fd);
    return ok;
}

// IMMEDIATE takes the write lock at once, so a competing writer makes this call fail, after the
// busy timeout, instead of a statement halfway through the changes.
bool begin(sqlite3 *db) { return sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK; }

// Begins a write, keeping what SQLite said when it cannot (lock held).
bool begin_write(store &s) {
    if (begin(s.db)) return true;
    s.last_error = sqlite3_errmsg(s.db);
    return false;
}

// Commits when ok, else (or when the commit fails) rolls back, keeping what SQLite said of
// the failure in error; true when committed.
bool finish(sqlite3 *db, bool ok, std::string &error) {
    if (ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    // Copied before the rollback, whose own result replaces the connection's message.
    error = sqlite3_errmsg(db);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

// Runs inside the caller's transaction: on false some rows may already be deleted, and the
// caller's rollback brings them back. An id that is not in the table is no failure.
bool delete_exits(sqlite3 *db, const std::vector<uint64_t> &ids) {
    if (ids.empty()) return true;
    stmt q(db, "DELETE FROM exit_log WHERE id = ?");
    if (q.st == nullptr) return false;
    for (uint64_t id : ids) {
        sqlite3_bind_int64(q.st, 1, static_cast<sqlite3_int64>(id));
        if (sqlite3_step(q.st) != SQLITE_DONE) return false;
        // A stepped statement must be reset before the next id can be bound to it.
        sqlite3_reset(q.st);
    }
    return true;
}

} // namespace

bool store_open(store &s, const std::string &path, std::string &err) {
    std::lock_guard<std::mutex> lock(s.m);
    if (!prepare_file(path, true, err) || !prepare_file(path + "-wal", false, err) ||
        !prepare_file(path + "-shm", false, err)) {
        return false;
    }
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
    // A journal an agent left behind (killed while its disk was full) is folded in and cut.
    sqlite3_wal_checkpoint_v2(s.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    return true;
}

void store_close(store &s) {
    std::lock_guard<std::mutex> lock(s.m);
    sqlite3_close(s.db);
    s.db = nullptr;
}

std::vector<exit_entry> store_load_exits(store &s, uint64_t *next_id) {
    std::vector<exit_entry> out;
    std::lock_guard<std::mutex> lock(s.m);
    if (next_id != nullptr) *next_id = 0;
    if (s.db == nullptr) return out;
    if (next_id != nullptr) {
        // The promised ids too: those up to it may have been shown, if not stored.
        stmt n(s.db, "SELECT max(value) FROM meta WHERE key IN ('next_exit_id', 'reserved_exit_id')");
        if (n.st != nullptr && sqlite3_step(n.st) == SQLITE_ROW) {
            *next_id = static_cast<uint64_t>(sqlite3_column_int64(n.st, 0));
        }
    }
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
        e.in_store = true;
        out.push_back(std::move(e));
    }
    return out;
}

bool store_add_exits(store &s, const std::vector<const exit_entry *> &add,
                     const std::vector<uint64_t> &drop, uint64_t next_id) {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.db == nullptr) return true;
    if (!begin_write(s)) return false;
    bool ok;
    {
        // A plain insert: an id already kept is never overwritten.
        stmt q(s.db, "INSERT INTO exit_log(id, pid, time, vdc, wait_status, normal, stack,"
                     " core, name, path) VALUES(?,?,?,?,?,?,?,?,?,?)");
        stmt n(s.db, "INSERT OR REPLACE INTO meta(key, value) VALUES('next_exit_id', ?)");
        stmt r(s.db, "INSERT OR REPLACE INTO meta(key, value) VALUES('reserved_exit_id', ?)");
        ok = q.st != nullptr && n.st != nullptr && r.st != nullptr;
        for (size_t i = 0; ok && i < add.size(); ++i) {
            const exit_entry &e = *add[i];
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
            ok = sqlite3_step(q.st) == SQLITE_DONE;
            sqlite3_reset(q.st);
        }
        if (ok) {
            sqlite3_bind_int64(n.st, 1, static_cast<sqlite3_int64>(next_id));
            sqlite3_bind_int64(r.st, 1, static_cast<sqlite3_int64>(next_id + ID_RESERVE));
            ok = sqlite3_step(n.st) == SQLITE_DONE && sqlite3_step(r.st) == SQLITE_DONE && delete_exits(s.db, drop);
        }
    }
    bool was_failing = !s.last_error.empty();
    bool done = finish(s.db, ok, s.last_error);
    if (done && was_failing) {
        // Space again: what the failures left in the journal goes now, not at the next checkpoint.
        sqlite3_wal_checkpoint_v2(s.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        s.last_error.clear();
    }
    return done;
}

bool store_settle_next_id(store &s, uint64_t next_id) {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.db == nullptr) return true;
    if (!begin(s.db)) return false;
    stmt n(s.db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
    bool ok = n.st != nullptr;
    for (const char *key : {"next_exit_id", "reserved_exit_id"}) {
        if (!ok) break;
        sqlite3_bind_text(n.st, 1, key, -1, SQLITE_STATIC);
        sqlite3_bind_int64(n.st, 2, static_cast<sqlite3_int64>(next_id));
        ok = sqlite3_step(n.st) == SQLITE_DONE;
        sqlite3_reset(n.st);
    }
    std::string error;
    return finish(s.db, ok, error);
}

std::string store_error(store &s) {
    std::lock_guard<std::mutex> lock(s.m);
    return s.last_error;
}

bool store_remove_exits(store &s, const std::vector<uint64_t> &ids) {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.db == nullptr || ids.empty()) return true;
    if (!begin_write(s)) return false;
    return finish(s.db, delete_exits(s.db, ids), s.last_error);
}

std::vector<history_point> store_load_history(store &s, int64_t now) {
    std::vector<history_point> out;
    std::lock_guard<std::mutex> lock(s.m);
    if (s.db == nullptr) return out;
    // Both arrays are indexed by the scale value kept in the table: 0 for minutes, 1 for hours.
    const int columns[2] = {HIST_MINUTES, HIST_HOURS};
    const int64_t period_s[2] = {60, 3600};
    for (int scale = 0; scale < 2; ++scale) {
        // What the graphs show now: the periods before the current one, as far back as they reach.
        int64_t current = now / period_s[scale];
        stmt q(s.db, "SELECT idx, avg, max FROM cpu_history WHERE scale = ? AND idx >= ? AND idx < ? "
                     "ORDER BY idx");
        if (q.st == nullptr) continue;
        sqlite3_bind_int(q.st, 1, scale);
        // With now = 7200000 the current minute is 120000, giving indexes 119940 to 119999; the
        // current hour is 2000, giving 1928 to 1999. The current period is left out because it is
        // not finished.
        sqlite3_bind_int64(q.st, 2, current - columns[scale]);
        sqlite3_bind_int64(q.st, 3, current);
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
    if (!begin_write(s)) return false;
    bool ok = false;
    {
        stmt q(s.db, "INSERT OR REPLACE INTO cpu_history(scale, idx, avg, max) VALUES(?,?,?,?)");
        // The period is finished: what was kept of it as open is no longer to go on with.
        stmt closed(s.db, "DELETE FROM cpu_open WHERE scale = ? AND idx <= ?");
        // Only what the graphs can show is kept.
        stmt trim(s.db, "DELETE FROM cpu_history WHERE scale = ? AND idx <= ?");
        if (q.st != nullptr && closed.st != nullptr && trim.st != nullptr) {
            sqlite3_bind_int(q.st, 1, p.scale);
            sqlite3_bind_int64(q.st, 2, p.index);
            sqlite3_bind_int(q.st, 3, p.avg);
            sqlite3_bind_int(q.st, 4, p.max);
            sqlite3_bind_int(closed.st, 1, p.scale);
            sqlite3_bind_int64(closed.st, 2, p.index);
            sqlite3_bind_int(trim.st, 1, p.scale);
            sqlite3_bind_int64(trim.st, 2, p.index - (p.scale == 0 ? HIST_MINUTES : HIST_HOURS));
            ok = sqlite3_step(q.st) == SQLITE_DONE && sqlite3_step(closed.st) == SQLITE_DONE &&
                 sqlite3_step(trim.st) == SQLITE_DONE;
        }
    }
    return finish(s.db, ok, s.last_error);
}

std::vector<open_period> store_load_open(store &s) {
    std::vector<open_period> out;
    std::lock_guard<std::mutex> lock(s.m);
    if (s.db == nullptr) return out;
    stmt q(s.db, "SELECT scale, idx, total, seconds, max FROM cpu_open ORDER BY scale");
    if (q.st == nullptr) return out;
    while (sqlite3_step(q.st) == SQLITE_ROW) {
        int scale = sqlite3_column_int(q.st, 0);
        if (scale != 0 && scale != 1) continue;
        out.push_back({scale, sqlite3_column_int64(q.st, 1), sqlite3_column_int64(q.st, 2),
                       sqlite3_column_int(q.st, 3), sqlite3_column_int(q.st, 4)});
    }
    return out;
}

bool store_save_open(store &s, const std::vector<open_period> &open) {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.db == nullptr || open.empty()) return true;
    if (!begin_write(s)) return false;
    bool ok = false;
    {
        stmt q(s.db, "INSERT OR REPLACE INTO cpu_open(scale, idx, total, seconds, max) VALUES(?,?,?,?,?)");
        ok = q.st != nullptr;
        for (size_t i = 0; ok && i < open.size(); ++i) {
            const open_period &p = open[i];
            sqlite3_bind_int(q.st, 1, p.scale);
            sqlite3_bind_int64(q.st, 2, p.index);
            sqlite3_bind_int64(q.st, 3, p.sum);
            sqlite3_bind_int(q.st, 4, p.seconds);
            sqlite3_bind_int(q.st, 5, p.max);
            ok = sqlite3_step(q.st) == SQLITE_DONE;
            sqlite3_reset(q.st);
        }
    }
    return finish(s.db, ok, s.last_error);
}

} // namespace rva
