// The [chassis] section of the agent's TOML configuration.
#include "chassis_internal.h"

#include <rvagent_common/toml_keys.h>

#include <toml++/toml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string_view>

namespace rvc {
namespace {

namespace fs = std::filesystem;
using rvcommon::only_known_keys;

// The settings of [chassis] and of each [[chassis.module]]; any other key is an error, so that
// a typo does not pass as a default.
const std::initializer_list<const char *> CHASSIS_KEYS = {
    "slot_count",      "vchassis",         "insecure",         "listen",
    "public_key_file", "secret_key_file",  "deadline_ms",      "ping_interval_ms",
    "ping_deadline_ms", "max_message",     "supervisor_keys",  "supervisor_key_files",
    "active_slot",     "standby_slot",     "lease_ms",         "module"};
// These are matched against the keys of one [[chassis.module]] entry, so a setting that parse_slot
// starts to read must be added here too, or only_known_keys refuses it first.
const std::initializer_list<const char *> MODULE_KEYS = {"slot", "type", "endpoint", "public_key",
                                                         "public_key_file"};

// Paths in the file are relative to the file's own folder.
std::string resolve(const std::string &base_dir, const std::string &path) {
    // An empty path must stay empty, because parse_table tests for emptiness to find out whether a
    // key file was configured; joined to the folder it would look like a setting. With base_dir
    // "/etc/agent", "keys/own.pub" becomes "/etc/agent/keys/own.pub".
    if (path.empty() || base_dir.empty() || fs::path(path).is_absolute()) return path;
    return (fs::path(base_dir) / path).string();
}

// Builds the "<origin>:<line>" prefix of the error messages from the position the parser stored in
// the node, for example "agent.toml:12".
std::string where(const std::string &origin, const toml::node &n) {
    std::ostringstream o;
    o << origin << ":" << n.source().begin.line;
    return o.str();
}

// Reads an integer setting within [lo, hi]; absent leaves out unchanged.
template <typename T>
bool read_int(const toml::table &t, const char *name, long long lo, long long hi, T &out,
              const std::string &origin, std::string &err) {
    const toml::node *n = t.get(name);
    if (n == nullptr) return true;
    // value_exact does not convert between types, so 5.0 or "5" is refused here rather than turned
    // into 5.
    auto v = n->value_exact<int64_t>();
    // The range is checked on the 64-bit value, before the cast. The caller must choose lo and hi
    // so that both fit T: a slot of 300 cast to uint8_t first would become 44 and pass as a valid
    // slot.
    if (!v || *v < lo || *v > hi) {
        err = where(origin, *n) + ": " + name + " must be an integer from " + std::to_string(lo) +
              " to " + std::to_string(hi);
        return false;
    }
    out = static_cast<T>(*v);
    return true;
}

bool read_bool(const toml::table &t, const char *name, bool &out, const std::string &origin,
               std::string &err) {
    const toml::node *n = t.get(name);
    if (n == nullptr) return true;
    // Only a TOML boolean is accepted; 1 or "true" is an error. As in the other readers, an absent
    // setting keeps the value that out already had.
    auto v = n->value_exact<bool>();
    if (!v) {
        err = where(origin, *n) + ": " + name + " must be true or false";
        return false;
    }
    out = *v;
    return true;
}

bool read_string(const toml::table &t, const char *name, std::string &out,
                 const std::string &origin, std::string &err) {
    const toml::node *n = t.get(name);
    if (n == nullptr) return true;
    // A number or boolean is not turned into text. An empty string is accepted and stored, and the
    // callers treat it like an absent setting.
    auto v = n->value_exact<std::string>();
    if (!v) {
        err = where(origin, *n) + ": " + name + " must be a string";
        return false;
    }
    out = *v;
    return true;
}

// A public key given inline (key_name) or in a file (file_name); at most one of the two.
bool read_public_key(const toml::table &t, const char *key_name, const char *file_name,
                     const std::string &base_dir, std::string &out, const std::string &origin,
                     std::string &err) {
    std::string inline_key, file;
    if (!read_string(t, key_name, inline_key, origin, err)) return false;
    if (!read_string(t, file_name, file, origin, err)) return false;
    // The node whose line the messages name: the inline key when there is one, otherwise the table
    // itself, so that where() has a position in either case.
    const toml::node &at = t.get(key_name) != nullptr ? *t.get(key_name) : t;
    if (!inline_key.empty() && !file.empty()) {
        err = where(origin, at) + ": give " + key_name + " or " + file_name + ", not both";
        return false;
    }
    if (!file.empty()) {
        std::string why;
        // public_key_load has already checked the key's form, so this branch returns without a
        // second check. Its reason goes to why first, so that the final message can start with the
        // configuration line that names the file.
        if (!public_key_load(resolve(base_dir, file), out, why)) {
            err = where(origin, *t.get(file_name)) + ": " + why;
            return false;
        }
        return true;
    }
    if (!inline_key.empty() && !key_text_valid(inline_key)) {
        err = where(origin, at) + ": " + key_name + " is not a 40-character Z85 key";
        return false;
    }
    // With neither setting given, out becomes empty and the call still succeeds. Whether a key is
    // required depends on insecure and on the slot being local, which parse_slot decides.
    out = inline_key;
    return true;
}

// Reads one module entry into s. It relies on slot_count, own_slot and insecure in cfg, so
// parse_table must have read those before the first call.
bool parse_slot(const toml::table &t, const config &cfg, const std::string &base_dir,
                slot_config &s, const std::string &origin, std::string &err) {
    // read_int treats an absent setting as success and would leave slot and type at 0, so their
    // presence has to be tested separately.
    if (t.get("slot") == nullptr || t.get("type") == nullptr) {
        err = where(origin, t) + ": a module needs slot and type";
        return false;
    }
    if (!read_int(t, "slot", 1, MAX_SLOTS, s.slot, origin, err)) return false;
    if (!read_int(t, "type", 0, 255, s.type, origin, err)) return false;
    // Slots count from 1, so slot_count = 8 admits 1 to 8, and slot_count = 0 refuses every module
    // entry.
    if (s.slot > cfg.slot_count) {
        err = where(origin, t) + ": slot " + std::to_string(s.slot) + " is above slot_count " +
              std::to_string(cfg.slot_count);
        return false;
    }
    if (!read_string(t, "endpoint", s.endpoint, origin, err)) return false;
    if (!read_public_key(t, "public_key", "public_key_file", base_dir, s.public_key, origin, err))
        return false;
    // Everything below this point depends on whether the slot is remote. The node's own slot
    // returns early and needs neither endpoint nor key, though a key that is given has already
    // been checked for its form.
    s.local = s.slot == cfg.own_slot;
    if (s.local) {
        if (!s.endpoint.empty()) {
            err = where(origin, t) + ": slot " + std::to_string(s.slot) +
                  " is this node's own slot and takes no endpoint";
            return false;
        }
        return true;
    }
    // rfind with position 0 can match only at the start, which makes it a prefix test. Host and
    // port are not examined here.
    if (s.endpoint.rfind("tcp://", 0) != 0) {
        err = where(origin, t) + ": slot " + std::to_string(s.slot) +
              " needs an endpoint tcp://host:port";
        return false;
    }
    // With insecure set, a remote slot may leave its key out; one that is given is still stored.
    if (!cfg.insecure && s.public_key.empty()) {
        err = where(origin, t) + ": slot " + std::to_string(s.slot) +
              " needs the module's public_key or public_key_file (or insecure = true)";
        return false;
    }
    return true;
}

bool parse_supervisor_keys(const toml::table &t, const std::string &base_dir, config &cfg,
                           const std::string &origin, std::string &err) {
    // Inline keys are taken first, then those from files, and both lists add to the same vector.
    // Unlike a module's key, the two settings may therefore be used together.
    for (bool from_files : {false, true}) {
        const char *name = from_files ? "supervisor_key_files" : "supervisor_keys";
        const toml::node *n = t.get(name);
        if (n == nullptr) continue;
        const toml::array *a = n->as_array();
        if (a == nullptr) {
            err = where(origin, *n) + ": " + name + " must be an array of strings";
            return false;
        }
        for (const toml::node &e : *a) {
            auto v = e.value_exact<std::string>();
            if (!v) {
                err = where(origin, e) + ": " + name + " must be an array of strings";
                return false;
            }
            // For supervisor_keys the array element is the key itself; for supervisor_key_files it
            // is a path, and public_key_load replaces this value with the key found in that file.
            std::string key = *v;
            std::string why;
            if (from_files) {
                if (!public_key_load(resolve(base_dir, *v), key, why)) {
                    err = where(origin, e) + ": " + why;
                    return false;
                }
            } else if (!key_text_valid(key)) {
                err = where(origin, e) + ": not a 40-character Z85 key";
                return false;
            }
            cfg.supervisor_keys.push_back(key);
        }
    }
    return true;
}

// A redundant pair: both slots or neither, this node one of them, at least one module to grant
// the lease, and a lease that outlasts a ping round (renewed before it ends).
bool check_pair(const toml::table &t, const std::string &origin, config &cfg, std::string &err) {
    if (cfg.active_slot == 0 && cfg.standby_slot == 0) {
        if (t.get("lease_ms") != nullptr) {
            err = where(origin, *t.get("lease_ms")) + ": lease_ms needs active_slot and standby_slot";
            return false;
        }
        return true;
    }
    const toml::node &at = t.get("active_slot") != nullptr ? *t.get("active_slot") : *t.get("standby_slot");
    if (cfg.active_slot == 0 || cfg.standby_slot == 0 || cfg.active_slot == cfg.standby_slot) {
        err = where(origin, at) + ": a redundant pair needs active_slot and standby_slot, two different slots";
        return false;
    }
    if (cfg.slot_count == 0 || (cfg.own_slot != cfg.active_slot && cfg.own_slot != cfg.standby_slot)) {
        err = where(origin, at) + ": this node (slot " + std::to_string(cfg.own_slot) +
              ") is neither supervisor of the pair, or routes nothing (slot_count 0)";
        return false;
    }
    if (cfg.active_slot > cfg.slot_count || cfg.standby_slot > cfg.slot_count) {
        err = where(origin, at) + ": a supervisor's slot is above slot_count " + std::to_string(cfg.slot_count);
        return false;
    }
    // A ping round lasts the longer of the interval and the ping's deadline.
    int round = std::max(cfg.ping_interval_ms, cfg.ping_deadline_ms);
    if (cfg.lease_ms == 0) cfg.lease_ms = 3 * round;
    if (cfg.lease_ms < 2 * round) {
        err = where(origin, t.get("lease_ms") != nullptr ? *t.get("lease_ms") : at) +
              ": lease_ms must be at least two ping rounds (" + std::to_string(2 * round) +
              " ms), so that the lease is renewed before it ends";
        return false;
    }
    bool voter = false;
    for (const slot_config &s : cfg.slots) voter = voter || (!s.local && !is_supervisor_type(s.type));
    if (!voter) {
        err = where(origin, at) + ": a redundant pair needs at least one module (not a supervisor) to grant the lease";
        return false;
    }
    return true;
}

bool parse_table(const toml::table &root, const std::string &origin, const std::string &base_dir,
                 config &cfg, std::string &err) {
    cfg = config{};
    // The node's own slot is the agent's: [agent] slot (checked where the agent reads it).
    if (auto own = root["agent"]["slot"].value_exact<int64_t>(); own && *own >= 1 && *own <= MAX_SLOTS)
        cfg.own_slot = static_cast<uint8_t>(*own);
    const toml::node *sec = root.get("chassis");
    if (sec == nullptr) return true;
    const toml::table *t = sec->as_table();
    if (t == nullptr) {
        err = where(origin, *sec) + ": chassis must be a table";
        return false;
    }
    if (!only_known_keys(*t, CHASSIS_KEYS, "chassis", origin, err) ||
        !read_int(*t, "slot_count", 0, MAX_SLOTS, cfg.slot_count, origin, err) ||
        !read_bool(*t, "vchassis", cfg.vchassis, origin, err) ||
        !read_bool(*t, "insecure", cfg.insecure, origin, err) ||
        !read_string(*t, "listen", cfg.listen, origin, err) ||
        !read_string(*t, "public_key_file", cfg.public_key_file, origin, err) ||
        !read_string(*t, "secret_key_file", cfg.secret_key_file, origin, err) ||
        !read_int(*t, "deadline_ms", 10, 600000, cfg.deadline_ms, origin, err) ||
        !read_int(*t, "ping_interval_ms", 50, 600000, cfg.ping_interval_ms, origin, err) ||
        !read_int(*t, "ping_deadline_ms", 10, 600000, cfg.ping_deadline_ms, origin, err) ||
        !read_int(*t, "max_message", 1024, 64 << 20, cfg.max_message, origin, err) ||
        !read_int(*t, "active_slot", 1, MAX_SLOTS, cfg.active_slot, origin, err) ||
        !read_int(*t, "standby_slot", 1, MAX_SLOTS, cfg.standby_slot, origin, err) ||
        !read_int(*t, "lease_ms", 100, 600000, cfg.lease_ms, origin, err) ||
        !parse_supervisor_keys(*t, base_dir, cfg, origin, err))
        return false;
    cfg.public_key_file = resolve(base_dir, cfg.public_key_file);
    cfg.secret_key_file = resolve(base_dir, cfg.secret_key_file);
    if (!cfg.listen.empty() && cfg.listen.rfind("tcp://", 0) != 0) {
        err = where(origin, *t->get("listen")) + ": listen must be tcp://host:port";
        return false;
    }
    bool routes = cfg.slot_count > 0 && t->get("module") != nullptr;
    bool serves = !cfg.listen.empty();
    if (!cfg.insecure && (routes || serves) &&
        (cfg.public_key_file.empty() || cfg.secret_key_file.empty())) {
        err = origin + ": chassis needs public_key_file and secret_key_file (or insecure = true)";
        return false;
    }
    if (serves && !cfg.insecure && cfg.supervisor_keys.empty()) {
        err = origin + ": chassis listens but admits no supervisor: give supervisor_keys or "
                       "supervisor_key_files";
        return false;
    }
    if (const toml::node *m = t->get("module")) {
        const toml::array *a = m->as_array();
        if (a == nullptr) {
            err = where(origin, *m) + ": module must be an array of tables ([[chassis.module]])";
            return false;
        }
        std::set<int> seen;
        for (const toml::node &e : *a) {
            const toml::table *mt = e.as_table();
            if (mt == nullptr) {
                err = where(origin, e) + ": module must be an array of tables ([[chassis.module]])";
                return false;
            }
            slot_config s;
            if (!only_known_keys(*mt, MODULE_KEYS, "chassis.module", origin, err) ||
                !parse_slot(*mt, cfg, base_dir, s, origin, err))
                return false;
            if (!seen.insert(s.slot).second) {
                err = where(origin, e) + ": slot " + std::to_string(s.slot) + " is given twice";
                return false;
            }
            cfg.slots.push_back(s);
        }
    }
    return check_pair(*t, origin, cfg, err);
}

} // namespace

bool is_supervisor_type(uint8_t type) { return type == 1 || type == 4; }

bool config_parse(const std::string &text, const std::string &origin, config &cfg,
                  std::string &err) {
    try {
        // A syntax error throws before parse_table runs, so cfg is then untouched. The empty base
        // folder leaves relative key paths as written, to be resolved against the process's
        // working directory.
        toml::table root = toml::parse(text, origin);
        return parse_table(root, origin, "", cfg, err);
    } catch (const toml::parse_error &e) {
        std::ostringstream o;
        o << origin << ":" << e.source().begin.line << ": " << e.description();
        err = o.str();
        return false;
    }
}

bool config_load_file(const std::string &path, config &cfg, std::string &err) {
    try {
        // toml++ reports a file it cannot open as a parse_error too, so the handler below covers
        // both a missing file and bad syntax.
        toml::table root = toml::parse_file(path);
        return parse_table(root, path, fs::path(path).parent_path().string(), cfg, err);
    } catch (const toml::parse_error &e) {
        std::ostringstream o;
        o << path << ":" << e.source().begin.line << ": " << e.description();
        err = o.str();
        return false;
    }
}

} // namespace rvc
