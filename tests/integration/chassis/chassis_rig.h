// A chassis of real rvagent processes for the tests: a supervisor and module agents on loopback
// ports, or in network namespaces of their own, each module optionally in a PID namespace of its
// own so that its process list is its own. Built on the rig of every test (tests/rig). With
// `bridge`, every slot (the supervisor's too) sits in a namespace of its own on one bridge, made
// by tests/rig/chassis-net.sh from the chassis's description, whose links can be slowed down,
// made lossy or cut off while it runs.
#pragma once

#include "rig.h"

#include <sys/types.h>

#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace rig {

// One agent of the chassis: the rig's agent process (pid, socket, config, state, log) and its
// place in the chassis.
struct node : agent_process {
    int slot = 0;
    uint8_t type = 2;
    std::string dir;
    std::string pub, sec, key; // its key files and public key
    std::string listen;        // where a module listens (a wildcard port until it started)
    std::string endpoint;      // where it listens, once known
    std::string netns;         // empty: the host's network
    std::string extra_toml;    // appended to its configuration (tables of its own, [metrics])
    std::string agent_toml;    // lines of its [agent] table after the slot ("cpu_sampling_idle_s = 1")
    std::string source;        // a supervisor's own address for its connections (empty: any)
};

struct chassis {
    std::string dir;
    bool pid_ns = false; // modules in PID namespaces of their own
    bool netns = false;  // modules in network namespaces of their own
    int net = 0;         // the second byte of the namespaces' 10.x.s.0/30 networks
    bool bridge = false; // every slot in a namespace of its own on one bridge (chassis-net.sh)
    std::map<int, std::string> link_of; // a slot's link in the description: "delay=0", "loss=5"
    std::string tag;     // the bridge's namespaces' prefix, with this process's pid
    std::chrono::steady_clock::time_point sup_started; // the supervisor's last start
    int deadline_ms = 2000, ping_interval_ms = 300, ping_deadline_ms = 1000; // the supervisor's
    std::string module_toml; // appended to every module's configuration
    node sup;
    std::vector<node> modules;
    // A redundant pair: sup is the configured active, standby (slot standby.slot) the other; both
    // listen for each other and every module admits both. lease_ms as [chassis] lease_ms.
    bool pair = false;
    node standby;
    int lease_ms = 900;
};

// True when this process may make PID and network namespaces (root, unshare, ip netns).
bool can_unshare_pid();
bool can_make_netns();
// True when a bridged chassis can be made here; otherwise why not (not root, a missing tool).
bool can_make_bridge(std::string &why);
// Raises what the host allows (open files of this process and its children, processes, inotify
// instances) to what a chassis of this many agents needs. False with why when it cannot.
bool fit_host_limits(int agents, std::string &why);
// chassis-net.sh on a bridged chassis's network: {"partition", "3", "4"}, {"heal", ...},
// {"set", "3", "delay=50+10", "loss=5"}. False with its output in err.
bool net(chassis &c, const std::vector<std::string> &args, std::string &err);

// Makes the folder and the keys (through `rvagent keygen`), and starts the modules of the
// given slots and types, then the supervisor of slot_count slots (for a pair, both supervisors,
// each listening at a port picked beforehand so that the other's configuration can name it). False, with the reason in
// err, when something did not come up.
bool start(chassis &c, const std::vector<std::pair<int, uint8_t>> &modules, int slot_count,
           std::string &err);
// Starts (again) one module agent; its endpoint stays what it was once known.
bool start_module(chassis &c, node &m, std::string &err);
// Writes a supervisor configuration and starts it. key_of overrides a module's public key;
// extra goes into [chassis].
bool start_supervisor(chassis &c, node &sup, int slot_count, const std::string &extra,
                      const std::map<int, std::string> &key_of, std::string &err);
// Stops everything, removes the namespaces and the folder.
void stop(chassis &c);

node *module(chassis &c, int slot);

// The module report's figures row of one slot, in both tables (CPU and memory), in rvsh's output.
bool has_figures_row(const std::string &out, int slot);
// The pids of a process table in rvsh's output: the first word of every line that begins with a
// number.
std::set<long> pids_in(const std::string &out);
// How often what occurs in out.
int count_of(const std::string &out, const std::string &what);

// One `rvagent keygen BASE`; the public key it wrote.
bool keygen(const std::string &base, std::string &key, std::string &err);

// Runs one command line through rvsh against the agent at socket, with librunview.so of this
// tree. Output (stdout and stderr) in out; returns rvsh's exit status, or -1 when it did not end
// in time.
int run_rvsh(const std::string &socket, const std::string &line, std::string &out,
             const std::function<void()> &meanwhile = nullptr);
// The same with rvsh's arguments after --socket and --library given whole ({"--max-rows", "9",
// "-c", LINE}).
int run_rvsh_args(const std::string &socket, const std::vector<std::string> &args, std::string &out,
                  const std::function<void()> &meanwhile = nullptr);

} // namespace rig
