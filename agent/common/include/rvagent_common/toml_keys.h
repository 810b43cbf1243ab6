// The check that every key of a configuration table is one the reader knows, so that a
// misspelt setting is an error and never passes as a default quietly.
#pragma once

#include <toml++/toml.h>

#include <initializer_list>
#include <string>

namespace rvcommon {

// Edits (insert, delete, replace) from a to b, for the hint of an unknown key.
size_t edit_distance(const std::string &a, const std::string &b);

// The known key at most two edits from k, or null.
const char *nearest_key(const std::string &k, std::initializer_list<const char *> known);

// False, with "<origin>:<line>: <where>.<key>: unknown setting" (or "unknown table" for a table,
// and the nearest known key when one is close) in err, for the first key of t (by line) that is
// not in known. An empty where names the key alone (the file's top level).
bool only_known_keys(const toml::table &t, std::initializer_list<const char *> known,
                     const std::string &where, const std::string &origin, std::string &err);

} // namespace rvcommon
