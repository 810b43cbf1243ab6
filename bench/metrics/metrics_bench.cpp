// metrics_bench [--extra N] [--services N] [--seconds S] [--scrapes N]: the metrics endpoint's
// cost to the agent, measured as the CPU time of all the agent's threads (their schedstat, in
// nanoseconds), against the same agent unscraped in the same run:
//   1. N scrapes back to back, with N extra processes on the host and N managed services: the
//      agent's CPU per scrape (less what it spends idle in that time), and the scrape's latency;
//   2. S seconds unscraped, S seconds scraped once a second, S seconds unscraped again: what
//      scraping every second adds, in percent of one core.
#include "http_client.h"
#include "rig.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

// The CPU time of every thread of pid, in nanoseconds.
uint64_t cpu_ns(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    uint64_t total = 0;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string text = rig::read_text(dir + "/" + e->d_name + "/schedstat");
        total += std::strtoull(text.c_str(), nullptr, 10);
    }
    closedir(d);
    return total;
}

// The agent's CPU over seconds of wall time, while scrape (when given) runs once a second.
double window_ms(pid_t pid, int seconds, int port) {
    uint64_t before = cpu_ns(pid);
    auto start = clk::now();
    for (int i = 0; i < seconds; ++i) {
        if (port != 0 && mt::http_request(port, "/metrics").status != 200) {
            std::fprintf(stderr, "a scrape failed\n");
            std::exit(1);
        }
        std::this_thread::sleep_until(start + std::chrono::seconds(i + 1));
    }
    return (cpu_ns(pid) - before) / 1e6;
}

} // namespace

int main(int argc, char **argv) {
    int extra = 5000, services = 50, seconds = 60, scrapes = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        int v = std::atoi(argv[i + 1]);
        if (a == "--extra") extra = v;
        else if (a == "--services") services = v;
        else if (a == "--seconds") seconds = v;
        else if (a == "--scrapes") scrapes = v;
    }
    rig::temp_dir dir("rv-metrics-bench");
    rig::agent_process a = rig::agent_in(dir.path);
    std::string toml = "[metrics]\nlisten = \"127.0.0.1:0\"\n";
    for (int i = 0; i < services; ++i)
        toml += "\n[[service]]\nname = \"svc" + std::to_string(i) + "\"\ncommand = [\"sleep\", \"3600\"]\n"
                "memory_limit_kb = 1048576\n";
    std::ofstream(a.config) << toml;
    std::vector<pid_t> kids = rig::start_sleepers(extra);
    std::string err;
    if (!rig::start_agent(a, err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    int port = mt::metrics_port(a);
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the services up, the sampler ticking
    mt::http_answer first = mt::http_request(port, "/metrics");
    size_t series = static_cast<size_t>(std::count(first.body.begin(), first.body.end(), '\n'));
    std::printf("agent pid %d, %d extra processes, %d services, a scrape of %zu bytes, %zu lines\n",
                static_cast<int>(a.pid), extra, services, first.body.size(), series);

    // 1. Back to back: the CPU of the scrapes, less the agent's idle CPU over the same time.
    double idle_ms = window_ms(a.pid, 10, 0);
    std::vector<double> latency;
    uint64_t before = cpu_ns(a.pid);
    auto start = clk::now();
    for (int i = 0; i < scrapes; ++i) {
        auto t = clk::now();
        if (mt::http_request(port, "/metrics").status != 200) return 1;
        latency.push_back(std::chrono::duration<double, std::milli>(clk::now() - t).count());
    }
    double wall_s = std::chrono::duration<double>(clk::now() - start).count();
    double busy_ms = (cpu_ns(a.pid) - before) / 1e6 - idle_ms / 10.0 * wall_s;
    std::sort(latency.begin(), latency.end());
    std::printf("per scrape: %.3f ms of the agent's CPU (goal <= 5 ms); latency median %.3f ms, p99 %.3f ms\n",
                busy_ms / scrapes, latency[latency.size() / 2], latency[latency.size() * 99 / 100]);

    // 2. Idle, scraped every second, idle again.
    double quiet1 = window_ms(a.pid, seconds, 0);
    double scraped = window_ms(a.pid, seconds, port);
    double quiet2 = window_ms(a.pid, seconds, 0);
    double unscraped = (quiet1 + quiet2) / 2;
    std::printf("idle agent over %d s: unscraped %.1f / %.1f ms of CPU (%.3f %% of a core), scraped every second "
                "%.1f ms (%.3f %%): %+.3f %% of a core (goal <= 0.5 %%)\n",
                seconds, quiet1, quiet2, unscraped / (10.0 * seconds), scraped, scraped / (10.0 * seconds),
                (scraped - unscraped) / (10.0 * seconds));
    rig::stop_agent(a);
    rig::stop_sleepers(kids);
    return 0;
}
