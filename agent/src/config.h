// The agent's configuration: every setting has a default, so no file is needed.
#pragma once

#include <runview/records.h>

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rva {

enum restart_policy { RESTART_ALWAYS, RESTART_ON_FAILURE, RESTART_NEVER };

constexpr uint32_t MAX_UUID = 2630;

struct service_config {
    std::string name;
    std::vector<std::string> argv; // argv[0] is looked up in PATH
    uint32_t vdc = 1;
    uint32_t type = PROC_TYPE_VL; // a proc_type of runview/records.h
    int32_t uuid = -1; // -1: none
    restart_policy restart = RESTART_ON_FAILURE;
    uint32_t restart_delay_ms = 1000;
    uint32_t max_restarts = 0;    // 0: no limit
    uint64_t memory_limit_kb = 0; // address-space limit; 0: none
    bool core = false;            // let the service dump core
    std::string workdir;          // empty: the state directory
};

struct vdc_config {
    uint32_t id;
    std::string name;
};

// [metrics]: the HTTP endpoint a monitoring engine scrapes. Off unless listen is set.
struct metrics_config {
    std::string listen;           // "address:port" ("[v6]:port"); empty: no endpoint
    std::string path = "/metrics";
    std::string tls_cert_file;    // both or neither: HTTPS
    std::string tls_key_file;     // readable by the agent's user alone
    std::string bearer_token_file;  // the token a scraper sends, readable by the agent alone
    std::string basic_auth_file;    // "user:crypt-hash" lines, readable by the agent alone
    uint32_t max_connections = 16;  // at once; more are closed at once, or the oldest waiting goes
    uint32_t timeout_s = 10;        // a connection idle this long is closed
    uint32_t header_timeout_s = 5;  // a request's whole header must come within this of its start
};

// [events]: where the agent's event records go, which of them, and the host's thresholds.
// Every default works unconfigured: the journal where one runs, else syslog on /dev/log.
struct events_config {
    std::string destination = "auto"; // auto, journal, syslog, both, none
    std::string syslog_address;       // "": /dev/log; a socket path, udp://A:P or tcp://A:P
    int min_priority = 6;             // syslog's severity: 0 emerg ... 6 info, 7 debug
    uint32_t kinds = 0xFFFFFFFFu;     // a bit per event_kind sent (event.h)
    uint32_t queue_size = 1024;       // events waiting for the sender; more are dropped
    uint32_t cpu_rising_percent = 0;  // 0: off
    uint32_t cpu_falling_percent = 0;
    uint32_t cpu_interval_s = 5;
    uint32_t memory_low_percent = 0;  // free memory at or below this; 0: off
    uint32_t memory_recovered_percent = 0;
    uint32_t memory_interval_s = 5;
};

struct config {
    std::string socket_path; // empty: the platform's default
    std::string state_dir;   // empty: the default; "-" keeps nothing on disk
    uint32_t slot = 1;
    uint32_t socket_mode = 0666;
    std::string admin_group; // empty: only root may clear
    bool has_admin_gid = false;
    gid_t admin_gid = 0;
    uint32_t log_tail_bytes = 4096;
    uint32_t max_clients = 128;
    uint32_t max_clients_per_uid = 32; // connections of one uid (root and the agent's own: max_clients)
    uint32_t reserved_clients = 8;     // of max_clients, only for root and the agent's own uid
    uint32_t idle_timeout_s = 60;      // a connection that sends nothing this long is closed
    uint32_t max_exit_log = 1000;     // oldest entries go beyond this
    uint32_t core_budget_mb = 1024;   // kept core files, in MiB; the oldest go beyond this (0: no limit)
    uint32_t cpu_sampling_idle_s = 60; // per-process sampling stops this long after the last CPU table
    uint32_t listing_memory_mb = 16;   // the rows of every listing's snapshot together, in MiB
    uint32_t listing_memory_per_uid_mb = 8; // those of one uid (root and the agent's own: the above)
    std::vector<vdc_config> vdcs;     // VDC 1 is always there
    std::vector<service_config> services;
    metrics_config metrics;
    events_config events;
};

// The configuration file at path as show tech-support takes it: every value of a key that names
// a secret or a key (its name holds "key", "secret", "token", "password" or "auth") left out.
// "" for no file; false with the reason in err.
bool config_without_secrets(const std::string &path, std::string &out, std::string &err);

// Reads the TOML file at path into cfg (empty path: defaults). False with the reason in err.
bool load_config(const std::string &path, config &cfg, std::string &err);

// The state directory used when neither the configuration nor the command line names one.
std::string default_state_dir();

// The highest VDC id of the configuration.
uint32_t max_vdc(const config &cfg);
bool vdc_exists(const config &cfg, uint32_t vdc);

} // namespace rva
