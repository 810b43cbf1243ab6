// The test rig, for the tests and the benchmarks alike: temporary folders, processes with their
// output captured and a deadline, waiting on a condition, and real rvagent processes started
// and stopped. Everything a test starts dies with it, however the test ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rig {

// ---- the programs of this build ("" for one that is not built) ----

std::string rvagent_path();
std::string rvsh_path();
std::string runview_library(); // librunview.so
std::string chassis_net_script(); // tests/rig/chassis-net.sh of this tree

// ---- requests ----

// A process info request of the library's layout (sysmgr_info_req), in network order.
std::vector<uint8_t> info_request(uint32_t cursor_a, uint32_t cursor_b, uint32_t info_type, uint32_t vdc = 1,
                                  const char *name = nullptr);

// ---- waiting ----

// Polls pred until it holds or the (generous) timeout passes; pred's last answer.
bool wait_until(const std::function<bool()> &pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// ---- files ----

// A fresh folder /tmp/<prefix>-XXXXXX (mode 0755, so services running as another user reach
// their files), removed with everything in it by the destructor.
struct temp_dir {
    std::string path;
    explicit temp_dir(const std::string &prefix = "rv-test");
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// The whole file ("" when it cannot be read).
std::string read_text(const std::string &path);

// ---- processes ----

struct result {
    int status = -1; // exit status, or 128 + signal
    std::string out; // standard output
    std::string err; // standard error
};

// Runs argv (looked up in PATH when it has no '/') with extra environment entries ("NAME=value")
// and input on its standard input; kills it after timeout.
result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
           const std::string &input = std::string(),
           std::chrono::seconds timeout = std::chrono::seconds(60));

// A process left running: its output goes to files read on demand.
struct running {
    pid_t pid = -1;
    std::string out_path;
    std::string err_path;
};
running start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
// Waits for the process to end (killing it after timeout); returns its status as run() does.
int wait_for(running &p, std::chrono::seconds timeout = std::chrono::seconds(60));

// Starts argv with its standard output and error appended to log; the child gets death_signal
// when the caller ends. Its pid, or -1.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log, int death_signal);

// n children that sleep until they are killed (fewer when fork fails), to swell the host's
// process count; and their end.
std::vector<pid_t> start_sleepers(int n);
void stop_sleepers(const std::vector<pid_t> &kids);
// n sleeping processes forked by a small program of their own (rv_sleepers), so that a test
// process, large under the sanitizers, does not copy itself for each: their pids, and their end
// (they also die when the caller does).
struct sleeper_group {
    pid_t helper = -1;
    int to = -1;
    std::vector<pid_t> pids;
};
sleeper_group start_sleeper_group(int n);
void stop_sleeper_group(sleeper_group &g);
// n children that keep each of their threads (the first one the child's own) busy on the CPU
// until they are killed (stop_sleepers ends them too), to load the host.
std::vector<pid_t> start_busy(int n, int threads = 1);
// The processes on the host now (the numbered entries of /proc).
size_t host_process_count();

// Room for want more processes: pid_max and RLIMIT_NPROC raised when root and too low. False
// with why when there is not room enough.
bool make_room(size_t want, std::string &why);
// Sleepers by the thousand, forked by a small process of their own that is made before the
// caller has threads and arenas: a child of a bench would copy their page tables, some hundreds
// of KiB each, which at 20,000 runs a machine out of memory. They end with it.
struct crowd {
    pid_t pid = -1;
    int to = -1, from = -1;
};
crowd crowd_start();
// Has the crowd's process start n more sleepers; how many it has in all.
size_t crowd_grow(crowd &c, int n);
void crowd_stop(crowd &c);

// ---- users ----

// A local user other than root for the tests that need two (rvtest1, rvtest2), made with
// useradd when it is missing. False with why when there is none (not root, useradd failed).
struct user {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};
bool test_user(const std::string &name, user &out, std::string &why);

// A child process running fn as u (its groups dropped), killed with SIGKILL when the caller
// ends; its pid, or -1. fn's return value is the child's exit status.
pid_t fork_as(const user &u, const std::function<int()> &fn);

// argv run as u through runuser, with env entries ("NAME=value", or "-NAME" to unset one).
result run_as(const user &u, const std::vector<std::string> &argv, const std::vector<std::string> &env = {});

// ---- agents ----

// An rvagent process: its socket, configuration (empty: none), state folder and log. wrapper
// goes before the agent's command line (ip netns exec ..., unshare ...).
struct agent_process {
    pid_t pid = -1;
    std::string socket, config, state, log;
    std::vector<std::string> wrapper;
};

// The usual files of an agent in dir: agent.sock, agent.toml, state/, agent.log.
agent_process agent_in(const std::string &dir);

// True when an agent answers a ping at socket within two seconds.
bool agent_answers(const std::string &socket);

// Starts the agent and waits until it answers at its socket (and ready(), when given, holds).
// False when it ended or did not come up, with why and its log in err.
bool start_agent(agent_process &a, std::string &err, const std::function<bool()> &ready = nullptr);
// The two halves of start_agent, to start many agents at once: the process, then the wait.
bool launch_agent(agent_process &a, std::string &err);
bool await_agent(agent_process &a, std::string &err, const std::function<bool()> &ready = nullptr);
// True (and pid -1) once the agent has ended.
bool agent_ended(agent_process &a);
// Asks the agent to stop (SIGTERM, to the agent itself under an unshare wrapper), SIGKILL after
// a generous grace; its wait status, or -1 when none was running.
int stop_agent(agent_process &a);
// SIGKILL to the agent (its whole PID namespace under unshare), and waits for it.
void kill_agent(agent_process &a);
// stop_agent for many at once: every one asked first, then each waited for.
void stop_agents(const std::vector<agent_process *> &agents);

} // namespace rig
