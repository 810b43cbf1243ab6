// Reading the TOML configuration with toml++; unknown tables (the chassis's) are left alone.
#include "config.h"
#include "event.h"
#include "syslog_target.h"

#include <rvagent_common/toml_keys.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cstdlib>
#include <grp.h>
#include <initializer_list>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <unistd.h>

namespace rva {
namespace {

using rvcommon::only_known_keys;

// The settings of each table. A key that is none of them is an error: a misspelt setting must
// not pass as a default quietly. The chassis's own table ([chassis]) is checked where it is read.
const std::initializer_list<const char *> TOP_TABLES = {"agent", "vdc", "service", "chassis", "metrics", "events"};
const std::initializer_list<const char *> AGENT_KEYS = {
    "socket", "state_dir", "slot", "socket_mode", "admin_group", "log_tail_bytes",
    "max_clients", "max_clients_per_uid", "reserved_clients", "idle_timeout_s", "max_exit_log",
    "cpu_sampling_idle_s", "core_budget_mb", "listing_memory_mb", "listing_memory_per_uid_mb"};
const std::initializer_list<const char *> VDC_KEYS = {"id", "name"};
const std::initializer_list<const char *> METRICS_KEYS = {
    "listen", "path", "tls_cert_file", "tls_key_file", "bearer_token_file", "basic_auth_file",
    "max_connections", "timeout_s", "header_timeout_s"};
const std::initializer_list<const char *> EVENTS_KEYS = {
    "destination", "syslog_address", "min_priority", "kinds", "queue_size", "cpu_rising_percent",
    "cpu_falling_percent", "cpu_interval_s", "memory_low_percent", "memory_recovered_percent",
    "memory_interval_s"};
const std::initializer_list<const char *> SERVICE_KEYS = {
    "name", "command", "vdc", "type", "uuid", "restart", "restart_delay_ms", "max_restarts",
    "memory_limit_kb", "core", "workdir"};

// An integer setting as toml++'s value<int64_t>() reads it (an integer, a float with a whole
// value, a boolean), except a float beyond int64_t: toml++ converts that before it checks it,
// which is undefined, so it is refused here first.
std::optional<int64_t> integer_value(const toml::node &n) {
    if (auto d = n.value_exact<double>()) {
        // Written as a negated range test so that NaN, which fails both comparisons, is refused
        // too. The upper bound is exclusive because 2^63 itself does not fit int64_t, while -2^63
        // does.
        if (!(*d >= -9223372036854775808.0 && *d < 9223372036854775808.0)) return std::nullopt;
    }
    return n.value<int64_t>();
}

template <typename T>
bool read_uint(const toml::table &t, const char *key, T &out, uint64_t max, std::string &err,
               const std::string &where, int64_t min = 0) {
    const toml::node *n = t.get(key);
    if (n == nullptr) return true;
    auto v = integer_value(*n);
    if (!v || *v < min || static_cast<uint64_t>(*v) > max) {
        err = where + "." + key + ": expected an integer from " + std::to_string(min) + " to " +
              std::to_string(max);
        return false;
    }
    out = static_cast<T>(*v);
    return true;
}

// A key that is present but empty does overwrite the default. With path = "" the "/metrics"
// default is gone, and read_metrics has to catch the empty value itself.
bool read_string(const toml::table &t, const char *key, std::string &out, std::string &err,
                 const std::string &where) {
    const toml::node *n = t.get(key);
    if (n == nullptr) return true;
    auto v = n->value<std::string>();
    if (!v) {
        err = where + "." + key + ": expected a string";
        return false;
    }
    out = *v;
    return true;
}

bool read_bool(const toml::table &t, const char *key, bool &out, std::string &err,
               const std::string &where) {
    const toml::node *n = t.get(key);
    if (n == nullptr) return true;
    auto v = n->value<bool>();
    if (!v) {
        err = where + "." + key + ": expected true or false";
        return false;
    }
    out = *v;
    return true;
}

// An empty string counts as not given and keeps the type that s already has. The comparison is
// case-sensitive, so "vl" is an error.
bool read_type(const toml::table &t, service_config &s, std::string &err, const std::string &where) {
    std::string type;
    if (!read_string(t, "type", type, err, where)) return false;
    if (type.empty()) return true;
    if (type == "VL") s.type = PROC_TYPE_VL;
    else if (type == "VG") s.type = PROC_TYPE_VG;
    else if (type == "VU") s.type = PROC_TYPE_VU;
    else {
        err = where + ".type: expected \"VL\", \"VG\" or \"VU\"";
        return false;
    }
    return true;
}

// Works like read_type: missing or empty keeps RESTART_ON_FAILURE from service_config, and any
// other unlisted word is an error that names the service.
bool read_restart(const toml::table &t, service_config &s, std::string &err,
                  const std::string &where) {
    std::string restart;
    if (!read_string(t, "restart", restart, err, where)) return false;
    if (restart.empty()) return true;
    if (restart == "always") s.restart = RESTART_ALWAYS;
    else if (restart == "on-failure") s.restart = RESTART_ON_FAILURE;
    else if (restart == "never") s.restart = RESTART_NEVER;
    else {
        err = where + ".restart: expected \"always\", \"on-failure\" or \"never\"";
        return false;
    }
    return true;
}

// Unlike the other settings this one has no default. It appends to s.argv in the array form, so s
// must come in with an empty argv, as load_config's fresh service_config does.
bool read_command(const toml::table &t, service_config &s, std::string &err,
                  const std::string &where) {
    const toml::node *n = t.get("command");
    if (n == nullptr) {
        err = where + ".command: missing";
        return false;
    }
    if (auto text = n->value<std::string>()) {
        // A single string is a shell command line, as the operator wrote it.
        s.argv = {"/bin/sh", "-c", *text};
    } else if (const toml::array *a = n->as_array()) {
        // The array form reaches argv word by word with no shell between, so blanks, quotes and
        // dollar signs in an element stay as they are.
        for (const toml::node &e : *a) {
            auto v = e.value<std::string>();
            if (!v) {
                err = where + ".command: expected strings";
                return false;
            }
            s.argv.push_back(*v);
        }
    }
    // Catches an empty array, an array whose first word is empty, and a value that is neither
    // string nor array, which leaves argv as empty as it came.
    if (s.argv.empty() || s.argv[0].empty()) {
        err = where + ".command: expected a string or a non-empty array of strings";
        return false;
    }
    return true;
}

// Until the name has been read and checked, errors can only point to the service by its position,
// counted from 0. After that they use the name, which is easier to find in the file.
bool read_service(const toml::table &t, size_t index, service_config &s, std::string &err) {
    std::string where = "service[" + std::to_string(index) + "]";
    if (!read_string(t, "name", s.name, err, where)) return false;
    if (s.name.empty() || s.name.size() > 48) {
        err = where + ".name: expected a name of 1 to 48 characters";
        return false;
    }
    where = "service \"" + s.name + "\"";
    // -1 stands for no uuid and can't be written in the file, because a given value has to lie
    // between 0 and MAX_UUID. That keeps "absent" and "0" apart for the duplicate check in
    // check().
    int64_t uuid = -1;
    if (const toml::node *n = t.get("uuid")) {
        auto v = integer_value(*n);
        if (!v || *v < 0 || *v > MAX_UUID) {
            err = where + ".uuid: expected an integer from 0 to " + std::to_string(MAX_UUID);
            return false;
        }
        uuid = *v;
    }
    s.uuid = static_cast<int32_t>(uuid);
    // The chain stops at the first reader that fails, so err describes that one setting and the
    // later ones stay unread. The vdc is only held to its range here; whether it is defined is
    // left to check().
    return read_command(t, s, err, where) && read_uint(t, "vdc", s.vdc, 65535, err, where) &&
           read_type(t, s, err, where) && read_restart(t, s, err, where) &&
           read_uint(t, "restart_delay_ms", s.restart_delay_ms, 3600000, err, where) &&
           read_uint(t, "max_restarts", s.max_restarts, 1000000, err, where) &&
           read_uint(t, "memory_limit_kb", s.memory_limit_kb, 0xFFFFFFFFull, err, where) &&
           read_bool(t, "core", s.core, err, where) &&
           read_string(t, "workdir", s.workdir, err, where);
}

bool read_agent(const toml::table &t, config &cfg, std::string &err) {
    const std::string where = "agent";
    return read_string(t, "socket", cfg.socket_path, err, where) &&
           read_string(t, "state_dir", cfg.state_dir, err, where) &&
           read_uint(t, "slot", cfg.slot, 255, err, where, 1) &&
           read_uint(t, "socket_mode", cfg.socket_mode, 0777, err, where) &&
           read_string(t, "admin_group", cfg.admin_group, err, where) &&
           read_uint(t, "log_tail_bytes", cfg.log_tail_bytes, 1u << 20, err, where) &&
           read_uint(t, "max_clients", cfg.max_clients, 4096, err, where) &&
           read_uint(t, "max_clients_per_uid", cfg.max_clients_per_uid, 4096, err, where) &&
           read_uint(t, "reserved_clients", cfg.reserved_clients, 4096, err, where) &&
           read_uint(t, "idle_timeout_s", cfg.idle_timeout_s, 86400, err, where) &&
           read_uint(t, "max_exit_log", cfg.max_exit_log, 1000000, err, where) &&
           read_uint(t, "cpu_sampling_idle_s", cfg.cpu_sampling_idle_s, 86400, err, where) &&
           read_uint(t, "core_budget_mb", cfg.core_budget_mb, 1u << 20, err, where) &&
           read_uint(t, "listing_memory_mb", cfg.listing_memory_mb, 65536, err, where) &&
           read_uint(t, "listing_memory_per_uid_mb", cfg.listing_memory_per_uid_mb, 65536, err, where);
}

// A file named relative to the configuration file's folder.
void resolve_path(std::string &path, const std::string &config_path) {
    // An empty path means the file is not configured and has to stay empty, or the checks for an
    // unset file would see the folder name instead.
    if (path.empty() || path[0] == '/') return;
    size_t slash = config_path.rfind('/');
    // The slash is kept by the + 1: "tls/cert.pem" with a configuration at
    // "/etc/runview/agent.toml" becomes "/etc/runview/tls/cert.pem". A configuration path without
    // a slash lies in the working directory, so the name is already right.
    if (slash != std::string::npos) path = config_path.substr(0, slash + 1) + path;
}

bool read_metrics(const toml::table &t, const std::string &config_path, metrics_config &m,
                  std::string &err) {
    const std::string where = "metrics";
    if (!read_string(t, "listen", m.listen, err, where) ||
        !read_string(t, "path", m.path, err, where) ||
        !read_string(t, "tls_cert_file", m.tls_cert_file, err, where) ||
        !read_string(t, "tls_key_file", m.tls_key_file, err, where) ||
        !read_string(t, "bearer_token_file", m.bearer_token_file, err, where) ||
        !read_string(t, "basic_auth_file", m.basic_auth_file, err, where) ||
        !read_uint(t, "max_connections", m.max_connections, 1024, err, where) ||
        !read_uint(t, "timeout_s", m.timeout_s, 3600, err, where) ||
        !read_uint(t, "header_timeout_s", m.header_timeout_s, 3600, err, where))
        return false;
    if (m.path.empty() || m.path[0] != '/' || m.path.find_first_of(" ?#") != std::string::npos) {
        err = "metrics.path: expected a path that starts with / (no blanks, ? or #)";
        return false;
    }
    if (m.tls_cert_file.empty() != m.tls_key_file.empty()) {
        err = "metrics: tls_cert_file and tls_key_file go together";
        return false;
    }
    if (!m.bearer_token_file.empty() && !m.basic_auth_file.empty()) {
        err = "metrics: bearer_token_file or basic_auth_file, not both";
        return false;
    }
    if (m.max_connections == 0 || m.timeout_s == 0 || m.header_timeout_s == 0) {
        err = "metrics: max_connections, timeout_s and header_timeout_s must be at least 1";
        return false;
    }
    for (std::string *file : {&m.tls_cert_file, &m.tls_key_file, &m.bearer_token_file, &m.basic_auth_file})
        resolve_path(*file, config_path);
    return true;
}

bool read_event_kinds(const toml::table &t, uint32_t &kinds, std::string &err) {
    const toml::node *n = t.get("kinds");
    if (n == nullptr) return true;
    const toml::array *list = n->as_array();
    if (list == nullptr) {
        err = "events.kinds: expected a list of event kinds (or [\"all\"])";
        return false;
    }
    kinds = 0;
    for (const toml::node &item : *list) {
        auto name = item.value<std::string>();
        uint32_t kind;
        if (name && *name == "all") kinds = 0xFFFFFFFFu;
        else if (name && event_kind_named(*name, kind)) kinds |= 1u << kind;
        else {
            err = "events.kinds: \"" + name.value_or("?") + "\" is no event kind (service-exited, module-lost, ...)";
            return false;
        }
    }
    return true;
}

// A threshold pair: both or neither, the clearing one on the right side of the crossing one.
bool check_threshold(const char *what, uint32_t on, uint32_t off, bool upward, std::string &err) {
    if (on == 0) return true;
    if (upward ? off >= on : off <= on) {
        err = std::string("events: ") + what + (upward ? " needs a falling threshold below its rising one"
                                                       : " needs a recovered threshold above its low one");
        return false;
    }
    return true;
}

bool read_events(const toml::table &t, events_config &e, std::string &err) {
    const std::string where = "events";
    std::string priority = priority_name(e.min_priority);
    if (!read_string(t, "destination", e.destination, err, where) ||
        !read_string(t, "syslog_address", e.syslog_address, err, where) ||
        !read_string(t, "min_priority", priority, err, where) || !read_event_kinds(t, e.kinds, err) ||
        !read_uint(t, "queue_size", e.queue_size, 1u << 20, err, where) ||
        !read_uint(t, "cpu_rising_percent", e.cpu_rising_percent, 100, err, where) ||
        !read_uint(t, "cpu_falling_percent", e.cpu_falling_percent, 100, err, where) ||
        !read_uint(t, "cpu_interval_s", e.cpu_interval_s, 3600, err, where) ||
        !read_uint(t, "memory_low_percent", e.memory_low_percent, 100, err, where) ||
        !read_uint(t, "memory_recovered_percent", e.memory_recovered_percent, 100, err, where) ||
        !read_uint(t, "memory_interval_s", e.memory_interval_s, 3600, err, where))
        return false;
    const std::set<std::string> destinations = {"auto", "journal", "syslog", "both", "none"};
    if (destinations.count(e.destination) == 0) {
        err = "events.destination: expected auto, journal, syslog, both or none";
        return false;
    }
    if (!priority_named(priority, e.min_priority)) {
        err = "events.min_priority: expected emerg, alert, crit, err, warning, notice, info or debug";
        return false;
    }
    syslog_address parsed;
    if (!parse_syslog_address(e.syslog_address, parsed, err)) return false;
    if (e.queue_size == 0 || e.cpu_interval_s == 0 || e.memory_interval_s == 0) {
        err = "events: queue_size, cpu_interval_s and memory_interval_s must be at least 1";
        return false;
    }
    return check_threshold("cpu_rising_percent", e.cpu_rising_percent, e.cpu_falling_percent, true, err) &&
           check_threshold("memory_low_percent", e.memory_low_percent, e.memory_recovered_percent, false, err);
}

bool resolve_admin_group(config &cfg, std::string &err) {
    if (cfg.admin_group.empty()) return true;
    group gr{};
    group *found = nullptr;
    std::vector<char> buf(16384);
    // getgrnam_r returns 0 and leaves found null when the group does not exist, so both results
    // are tested. The strings of the entry live in buf, which is gone on return; only the numeric
    // gid is kept.
    if (getgrnam_r(cfg.admin_group.c_str(), &gr, buf.data(), buf.size(), &found) != 0 ||
        found == nullptr) {
        err = "agent.admin_group: no group named \"" + cfg.admin_group + "\"";
        return false;
    }
    cfg.admin_gid = found->gr_gid;
    // A flag of its own is needed because admin_gid is 0 by default, and 0 is also a real group
    // id.
    cfg.has_admin_gid = true;
    return true;
}

bool check(config &cfg, std::string &err) {
    if (cfg.max_clients == 0 || cfg.max_clients_per_uid == 0 || cfg.idle_timeout_s == 0) {
        err = std::string("agent.") +
              (cfg.max_clients == 0 ? "max_clients" : cfg.max_clients_per_uid == 0 ? "max_clients_per_uid" : "idle_timeout_s") +
              ": expected at least 1";
        return false;
    }
    if (cfg.listing_memory_mb == 0 || cfg.listing_memory_per_uid_mb == 0) {
        err = std::string("agent.") + (cfg.listing_memory_mb == 0 ? "listing_memory_mb" : "listing_memory_per_uid_mb") +
              ": expected at least 1";
        return false;
    }
    std::set<uint32_t> vdcs{1};
    for (const vdc_config &v : cfg.vdcs) vdcs.insert(v.id);
    std::set<std::string> names;
    std::set<int32_t> uuids;
    for (const service_config &s : cfg.services) {
        if (!names.insert(s.name).second) {
            err = "service \"" + s.name + "\": the name is used twice";
            return false;
        }
        if (s.uuid >= 0 && !uuids.insert(s.uuid).second) {
            err = "service \"" + s.name + "\": uuid " + std::to_string(s.uuid) + " is used twice";
            return false;
        }
        if (vdcs.count(s.vdc) == 0) {
            err = "service \"" + s.name + "\": vdc " + std::to_string(s.vdc) + " is not defined";
            return false;
        }
    }
    return resolve_admin_group(cfg, err);
}

} // namespace

// The first rule that fits wins: root, then XDG_STATE_HOME, then HOME, then a folder named after
// the effective uid. A variable that is set but empty is passed over like an unset one.
std::string default_state_dir() {
    if (geteuid() == 0) return "/var/lib/runview";
    const char *xdg = std::getenv("XDG_STATE_HOME");
    if (xdg != nullptr && xdg[0] != '\0') return std::string(xdg) + "/runview";
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state/runview";
    return "/tmp/runview-state-" + std::to_string(geteuid());
}

bool load_config(const std::string &path, config &cfg, std::string &err) {
    cfg = config{};
    if (path.empty()) return check(cfg, err);
    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        err = path + ": " + std::string(e.description());
        if (e.source().begin) err += " (line " + std::to_string(e.source().begin.line) + ")";
        return false;
    }
    if (!only_known_keys(root, TOP_TABLES, "", path, err)) return false;
    if (const toml::table *agent = root["agent"].as_table()) {
        if (!only_known_keys(*agent, AGENT_KEYS, "agent", path, err) || !read_agent(*agent, cfg, err))
            return false;
    }
    if (const toml::array *vdcs = root["vdc"].as_array()) {
        for (size_t i = 0; i < vdcs->size(); ++i) {
            const toml::table *t = (*vdcs)[i].as_table();
            vdc_config v{0, ""};
            std::string where = "vdc[" + std::to_string(i) + "]";
            if (t == nullptr) {
                err = where + ": expected a table";
                return false;
            }
            if (!only_known_keys(*t, VDC_KEYS, where, path, err) ||
                !read_uint(*t, "id", v.id, 65535, err, where) || !read_string(*t, "name", v.name, err, where))
                return false;
            if (v.id < 2) {
                err = where + ".id: expected a VDC id from 2 to 65535 (VDC 1 is the host)";
                return false;
            }
            cfg.vdcs.push_back(v);
        }
    }
    if (const toml::array *services = root["service"].as_array()) {
        for (size_t i = 0; i < services->size(); ++i) {
            const toml::table *t = (*services)[i].as_table();
            if (t == nullptr) {
                err = "service[" + std::to_string(i) + "]: expected a table";
                return false;
            }
            service_config s;
            if (!only_known_keys(*t, SERVICE_KEYS, "service[" + std::to_string(i) + "]", path, err) ||
                !read_service(*t, i, s, err))
                return false;
            cfg.services.push_back(std::move(s));
        }
    }
    if (const toml::table *metrics = root["metrics"].as_table()) {
        if (!only_known_keys(*metrics, METRICS_KEYS, "metrics", path, err) ||
            !read_metrics(*metrics, path, cfg.metrics, err))
            return false;
    }
    if (const toml::table *events = root["events"].as_table()) {
        if (!only_known_keys(*events, EVENTS_KEYS, "events", path, err) || !read_events(*events, cfg.events, err))
            return false;
    }
    return check(cfg, err);
}

// Never less than 1, even with no VDC configured, because VDC 1 counts without an entry in
// cfg.vdcs.
uint32_t max_vdc(const config &cfg) {
    uint32_t m = 1;
    for (const vdc_config &v : cfg.vdcs) m = v.id > m ? v.id : m;
    return m;
}

bool vdc_exists(const config &cfg, uint32_t vdc) {
    if (vdc == 1) return true;
    for (const vdc_config &v : cfg.vdcs) {
        if (v.id == vdc) return true;
    }
    return false;
}

namespace {

bool names_a_secret(std::string_view key) {
    for (const char *word : {"key", "secret", "token", "password", "auth"}) {
        if (key.find(word) != std::string_view::npos) return true;
    }
    return false;
}

void leave_out_secrets(toml::table &t) {
    std::vector<std::string> secrets;
    for (auto &&[key, value] : t) {
        if (names_a_secret(key.str())) {
            secrets.emplace_back(key.str());
        } else if (toml::table *sub = value.as_table()) {
            leave_out_secrets(*sub);
        } else if (toml::array *list = value.as_array()) {
            for (toml::node &item : *list) {
                if (toml::table *row = item.as_table()) leave_out_secrets(*row);
            }
        }
    }
    for (const std::string &k : secrets) t.insert_or_assign(k, "(left out)");
}

} // namespace

bool config_without_secrets(const std::string &path, std::string &out, std::string &err) {
    out.clear();
    if (path.empty()) return true;
    toml::table t;
    try {
        t = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        err = path + ": " + std::string(e.description());
        return false;
    }
    leave_out_secrets(t);
    std::ostringstream text;
    text << t << "\n";
    out = text.str();
    return true;
}

} // namespace rva
