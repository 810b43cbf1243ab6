// A chassis of real rvagent processes for the tests: a supervisor and module agents on loopback
// ports, or in network namespaces of their own, each module optionally in a PID namespace of its
// own so that its process list is its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace rig {

struct node {
    int slot = 0;
    uint8_t type = 2;
    pid_t pid = -1;
    std::string dir, socket, config, log;
    std::string pub, sec, key; // its key files and public key
    std::string listen;        // where a module listens (a wildcard port until it started)
    std::string endpoint;      // where it listens, once known
    std::string netns;         // empty: the host's network
};

struct chassis {
    std::string dir;
    bool pid_ns = false; // modules in PID namespaces of their own
    bool netns = false;  // modules in network namespaces of their own
    int net = 0;         // the second byte of the namespaces' 10.x.s.0/30 networks
    node sup;
    std::vector<node> modules;
};

// True when this process may make PID and network namespaces (root, unshare, ip netns).
bool can_unshare_pid();
bool can_make_netns();

// Makes the folder and the keys (through `rvagent keygen`), and starts the modules of the
// given slots and types, then the supervisor of slot_count slots. False, with the reason in
// err, when something did not come up.
bool start(chassis &c, const std::vector<std::pair<int, uint8_t>> &modules, int slot_count,
           std::string &err);
// Starts (again) one module agent; its endpoint stays what it was once known.
bool start_module(chassis &c, node &m, std::string &err);
// Writes a supervisor configuration and starts it. key_of overrides a module's public key;
// extra goes into [chassis].
bool start_supervisor(chassis &c, node &sup, int slot_count, const std::string &extra,
                      const std::map<int, std::string> &key_of, std::string &err);
// SIGKILL (the whole PID namespace of a module with it), and waits for it.
void kill_node(node &n);
// SIGTERM, then SIGKILL after a generous grace.
void stop_node(node &n);
// Stops everything, removes the namespaces and the folder.
void stop(chassis &c);

node *module(chassis &c, int slot);

// One `rvagent keygen BASE`; the public key it wrote.
bool keygen(const std::string &base, std::string &key, std::string &err);
// An OP_PING answered at the socket.
bool answers(const std::string &socket);
bool wait_until(const std::function<bool()> &pred, int timeout_ms = 20000);
std::string read_text(const std::string &path);

// Runs one command line through rvsh against the agent at socket, with librunview.so of this
// tree. Output (stdout and stderr) in out; returns rvsh's exit status, or -1 when it did not end
// in time.
int run_rvsh(const std::string &socket, const std::string &line, std::string &out,
             const std::function<void()> &meanwhile = nullptr);

} // namespace rig
