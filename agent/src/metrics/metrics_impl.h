// Shared by the metrics sources: the endpoint's state, the credentials it checks, the poller of
// the modules' figures, and the writers of each part of a scrape.
#pragma once

#include "admission.h"
#include "exposition.h"
#include "metrics.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct MHD_Daemon;

namespace rva {

// ---- access (access.cpp) ----

struct basic_user {
    std::string name;
    std::string hash; // crypt(3)
};

struct credentials {
    std::string bearer_token;        // empty: no token asked for
    std::vector<basic_user> users;   // empty: no basic auth
    std::mutex m;
    std::string last_good;           // the last Authorization header that passed basic auth
};

// Reads a file that holds a secret: a regular file of this user that others may not read (the
// group may, so that a scraper's group can share it), at most 64 KiB. False + err.
bool read_secret_file(const std::string &path, std::string &text, std::string &err);
// Loads the token or the users' hashes the configuration names. False + err.
bool load_credentials(const metrics_config &cfg, credentials &cred, std::string &err);
bool credentials_needed(const credentials &cred);
enum auth_result { AUTH_OK, AUTH_WRONG };
// The Authorization header (null when absent) against the credentials.
auth_result check_authorization(credentials &cred, const char *header);

// ---- the modules of a supervisor (modules.cpp) ----

struct module_reading {
    int32_t util[3];                     // percent busy over 5 s, 1 min, 5 min
    uint64_t total_kb, used_kb, free_kb; // as its statistics record says
    steady::time_point at;
};

// Asks every answering module for its statistics record when a scrape wants them, from a thread
// of its own, so that a scrape never waits on the network for long.
struct module_poller {
    agent *a = nullptr;
    std::mutex m;
    std::condition_variable cv;
    std::thread th;
    bool running = false, stop = false, wanted = false;
    uint64_t rounds = 0;
    std::map<uint32_t, module_reading> readings; // by slot
};

void poller_start(module_poller &p, agent &a);
void poller_stop(module_poller &p);

// ---- the endpoint (endpoint.cpp) ----

struct metrics_server {
    agent *a = nullptr;
    metrics_config cfg;
    std::string version, revision;
    MHD_Daemon *daemon = nullptr;
    admission door; // accepts for the daemon
    uint16_t port = 0;
    credentials cred;
    std::string tls_cert, tls_key; // PEM, while the daemon runs
    module_poller poller;
    std::mutex log_m;
    steady::time_point last_refusal_log{};
};

// ---- the parts of a scrape ----

void write_host(exposition &x, agent &a);
void write_services(exposition &x, agent &a);
void write_modules(exposition &x, agent &a, module_poller *p);
void write_agent(exposition &x, agent &a, const metrics_server *m);
// The whole scrape for the endpoint m (null: none running).
std::string render_scrape(agent &a, metrics_server *m, bool openmetrics);

} // namespace rva
