// The chassis: how a supervisor agent reaches the module agents of its slots, and how a module
// agent answers its supervisors. Agents talk over ZeroMQ (DEALER on the supervisor, ROUTER on the
// module, tcp), encrypted and authenticated with CURVE unless the configuration says insecure.
#pragma once

#include <runview/records.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rvc {

constexpr int MAX_SLOTS = 255;
constexpr size_t KEY_TEXT_LEN = 40; // a CURVE key in Z85 text
constexpr size_t KEY_LEN = 32;      // the same key in binary

// A configured slot's mod_status is MODULE_ONLINE while its module answers, MODULE_DOWN while it
// does not; a slot the configuration leaves empty is MODULE_ABSENT. Its node address is
// module_node_address (both in runview/records.h).

// One configured slot of the supervisor's chassis.
struct slot_config {
    uint8_t slot = 0;
    uint8_t type = 0;           // mod_type: 1 and 4 are supervisors, anything else a line card
    bool local = false;         // this node itself: answered in process, not over the network
    std::string endpoint;       // tcp://host:port of the module agent
    std::string public_key;     // the module agent's public key, Z85 (empty when insecure)
};

// The [chassis] section of the agent's configuration.
struct config {
    // Supervisor side: the slots of the chassis (0: this node routes nothing).
    uint32_t slot_count = 0;
    uint8_t own_slot = 1; // [agent] slot: answered by the agent itself
    bool vchassis = false;
    std::vector<slot_config> slots;

    // Module side: where this agent answers its supervisors (empty: it does not) and whose keys
    // it admits.
    std::string listen;
    std::vector<std::string> supervisor_keys; // Z85

    // Both sides.
    bool insecure = false;        // plain tcp, no keys: a lab on loopback only
    std::string public_key_file;  // this node's own key pair
    std::string secret_key_file;  // readable by its owner only
    int deadline_ms = 2000;       // one remote exchange
    int ping_interval_ms = 1000;  // liveness of the module directory
    int ping_deadline_ms = 1000;  // a ping not answered in this time marks the module absent
    size_t max_message = 1u << 20;

    // A redundant pair of supervisors (both 0: a single supervisor, always active). The active
    // one is the one that holds the lease of a majority of the line cards; the configured active
    // asks for it at once, the standby only after one lease, so that at a cold start the
    // configured active wins.
    uint8_t active_slot = 0;
    uint8_t standby_slot = 0;
    int lease_ms = 0; // a module's grant lasts this long; 0: three ping intervals
};

// The slots of a redundant pair's supervisors that grant the lease: every remote slot that holds
// no supervisor (mod_type 1 or 4).
bool is_supervisor_type(uint8_t type);

// Reads the [chassis] table of a TOML file (a file without one gives the defaults). False with
// the reason in err. Key files are checked when the router or server loads them.
bool config_load_file(const std::string &path, config &cfg, std::string &err);
// The same, from TOML text; origin names the source in messages.
bool config_parse(const std::string &text, const std::string &origin, config &cfg, std::string &err);

// ---- keys ----

struct key_pair {
    std::string public_key; // Z85
    std::string secret_key; // Z85; never logged
};

// Makes a new pair and writes it: the public key to public_path, the secret key to secret_path
// with mode 0600 (created anew; an existing file is replaced only with overwrite). False + err.
bool keygen_write(const std::string &public_path, const std::string &secret_path, bool overwrite,
                  std::string &public_key, std::string &err);
// Loads this node's pair; refuses a secret key file that others may read or that another user
// owns. False + err.
bool keys_load(const std::string &public_path, const std::string &secret_path, key_pair &keys,
               std::string &err);
// A public key from a file of its own (the Z85 text, surrounding blanks ignored). False + err.
bool public_key_load(const std::string &path, std::string &key, std::string &err);
// True when text is a well-formed Z85 CURVE key.
bool key_text_valid(const std::string &text);

// ---- the module side ----

// Answers one request message with one reply message (what the node agent's handler does).
using handler_fn = void (*)(void *user, const uint8_t *request, size_t len,
                            std::vector<uint8_t> &reply);

struct server; // opaque
// Binds cfg.listen and answers every admitted supervisor from a thread of its own. Null on
// error, with the reason in err.
server *server_create(const config &cfg, handler_fn fn, void *user, std::string &err);
// The endpoint actually bound (a wildcard port resolved).
std::string server_endpoint(const server *s);
// Where a module's server tells of a peer it refused (its address, why): the agent's event
// records. Called from the ZAP handler's thread, as often as that logs it (once a minute a key).
using refusal_fn = void (*)(void *user, const std::string &address, const std::string &reason);
void server_set_refusals(server *s, refusal_fn fn, void *user);
void server_destroy(server *s);

// ---- the supervisor side ----

struct router; // opaque
// Connects to every configured module and starts the liveness pings. Null on error + err.
router *router_create(const config &cfg, std::string &err);
// Who answers the supervisor's own slot (the node agent itself, in process).
void router_set_local(router *r, handler_fn fn, void *user);
// Sends one request message to the module of node (slot << 8 | kind) and waits, at most the
// deadline, for its reply message. 0, or RVE_NO_SUCH_NODE, RVE_SLOT_EMPTY, RVE_MODULE_TIMEOUT,
// RVE_MODULE_REFUSED, RVE_BAD_MESSAGE, RVE_TOO_LARGE, RVE_IO. user is the router.
int router_route(void *user, uint32_t node, const uint8_t *request, size_t len,
                 std::vector<uint8_t> &reply);
// Fills count 16-byte module entries (slot s at s - 1) from the configuration and the last
// liveness seen; never waits on the network. Returns 0. user is the router.
int router_directory(void *user, uint8_t *entries, uint32_t count);
// This supervisor's role now: sup_state 1 while it is active (a single supervisor always is;
// one of a pair while it holds the lease of a majority of the modules), 2 otherwise. Computed
// from the leases' ends at the moment of the call, never from a state a thread updates later,
// so that no caller ever sees an active that has already lost its majority.
uint32_t router_sup_state(const router *r);
// Where the router tells of a module lost (reason: why) or back, and of this supervisor becoming
// active or standby: the agent's event records. Called from the pinger's thread; set it before
// the first round (right after router_create).
enum router_event { ROUTER_MODULE_LOST, ROUTER_MODULE_BACK, ROUTER_NOW_ACTIVE, ROUTER_NOW_STANDBY };
using router_event_fn = void (*)(void *user, router_event what, uint32_t slot, const std::string &reason);
void router_set_events(router *r, router_event_fn fn, void *user);
void router_destroy(router *r);

} // namespace rvc
