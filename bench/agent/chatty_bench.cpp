// chatty_bench [--lookups N]: what a service writing without pause (`yes`) costs the agent's
// other clients. Two agents, one with only a quiet service and one with `yes` beside it; for
// each, N uuid lookups one after another (median, p99, max), and the agent's CPU over three
// seconds. The service's output is read outside the supervisor's lock and at a bounded pace,
// so the lookups should not notice it. Run by hand, never a test.
#include "rig.h"
#include "timing.h"

#include <runview/host_transport.h>
#include <runview/platform.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

// One agent with the services of config: the lookups' figures and its CPU. False when it did
// not start or a lookup failed.
bool measure(const char *label, const std::string &services, int lookups) {
    rig::temp_dir dir("rvagent-chatty");
    rig::agent_process agent = rig::agent_in(dir.path);
    {
        std::ofstream f(agent.config);
        f << services;
    }
    std::string err;
    if (!rig::start_agent(agent, err)) {
        std::fprintf(stderr, "chatty_bench: %s\n", err.c_str());
        return false;
    }
    rvp::transport_set_socket_path(agent.socket);
    uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "BENCH");
    // The quiet service is up once its uuid names a pid.
    bool up = rig::wait_until([&] { return sysmgr_cli_srv_uuid_pid_get(q, 1042) > 0; });
    std::vector<double> us;
    us.reserve(static_cast<size_t>(lookups));
    bool ok = up;
    for (int i = 0; ok && i < lookups; ++i) {
        clk::time_point t = clk::now();
        ok = sysmgr_cli_srv_uuid_pid_get(q, 1042) > 0;
        us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t).count());
    }
    double cpu = rig::cpu_percent(agent.pid, 3);
    mts_unbind(q, 0);
    rig::stop_agent(agent);
    if (!ok) {
        std::fprintf(stderr, "chatty_bench: %s: a lookup failed\n", label);
        return false;
    }
    std::sort(us.begin(), us.end());
    std::printf("  %-22s median %7.1f us  p99 %7.1f us  max %8.1f us  agent CPU %5.1f%%\n", label, rig::percentile(us, 0.5),
                rig::percentile(us, 0.99), us.back(), cpu);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    int lookups = 20000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--lookups") == 0) lookups = std::atoi(argv[i + 1]);
    }
    const std::string quiet = "[[service]]\nname = \"quiet\"\ncommand = [\"sleep\", \"3600\"]\nuuid = 1042\n";
    const std::string chatty = quiet + "[[service]]\nname = \"chatty\"\ncommand = [\"yes\"]\n";
    std::printf("uuid lookups, %d one after another:\n", lookups);
    bool ok = measure("quiet service only", quiet, lookups);
    ok = measure("with `yes` beside it", chatty, lookups) && ok;
    return ok ? 0 : 1;
}
