// The agent's store in SQLite: the exit log, the finished minutes and hours of the CPU history
// and the minute and hour being collected, so that all of them outlive a restart of the agent.
#pragma once

#include "exit_log.h"
#include "proc/proc.h"

#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace rva {

struct store {
    std::mutex m;
    sqlite3 *db = nullptr;
    std::string last_error; // what SQLite said of the last failed write
};

// Opens (creating when needed) the database at path: a regular file of the agent's user, mode
// 0600, never through a symbolic link. False with the reason in err.
bool store_open(store &s, const std::string &path, std::string &err);
void store_close(store &s);

// Every kept entry, ascending id, their paths as stored; *next_id the id the store promised to
// the next exit, above every id handed out since the last write that worked (0 when it has none). Without a database: none.
std::vector<exit_entry> store_load_exits(store &s, uint64_t *next_id);
// In one transaction: adds the entries add, removes the entries drop and keeps next_id as the
// next exit's id (promising those up to some thousands above it, for the exits a full disk
// keeps from being stored). False (and nothing changed) when any of it failed, also when an id of add is
// kept already.
bool store_add_exits(store &s, const std::vector<const exit_entry *> &add,
                     const std::vector<uint64_t> &drop, uint64_t next_id);
// At a clean stop: the next exit's id as it is, no more promised (so that the ids go on
// without a gap after a restart). False when it could not be written (the promise stands).
bool store_settle_next_id(store &s, uint64_t next_id);
// What SQLite said of the last failed write ("database or disk is full").
std::string store_error(store &s);
// Removes the entries in one transaction; false (and nothing removed) when it failed.
bool store_remove_exits(store &s, const std::vector<uint64_t> &ids);

// The minutes and hours the graphs show at now (seconds since the epoch): the 60 minutes and
// 72 hours before the current one, each with its index; oldest first.
std::vector<history_point> store_load_history(store &s, int64_t now);
// Keeps a finished minute or hour, in one transaction with the end of its open form.
bool store_add_history(store &s, const history_point &p);
// The open minute and hour kept by the last run, and their keeping (each replaces the one of
// its scale).
std::vector<open_period> store_load_open(store &s);
bool store_save_open(store &s, const std::vector<open_period> &open);

} // namespace rva
