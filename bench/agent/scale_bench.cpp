// scale_bench [--crowded] [--extra N] [--small N] [--runs N] [--pagers N]: the agent with many processes,
// against ps, all figures of one run. Starts --small (5,000) sleeping processes, then more up to
// --extra (20,000); raises pid_max and RLIMIT_NPROC first when root and they are too low.
//   at +small:  `show processes memory` vs `ps -e -o pid,vsz,rss,comm`; N concurrent pagers
//               (128): every listing complete, listing p50, agent RSS and threads at their peak;
//   at +extra:  `show processes` vs `ps -e -o pid,stat,tty,comm`, wall and CPU (agent + rvsh
//               against ps, and the agent's alone), quiet and while a niced load generator
//               keeps every core busy; the statistics request's answer; `show processes memory`
//               vs ps; `| json` vs the text; the idle agent's CPU, the armed sampler's; the first
//               `show processes cpu` after sampling stopped; agent RSS after 16 abandoned
//               listings and 8 concurrent pagers.
// --crowded: only the goals of a crowded host, +extra at once: `show processes`'s CPU against
// ps's, the statistics answer (back to back and beside listings), the first CPU table after an
// idle spell (five times).
// Wall and CPU times are medians of alternating runs (rvsh, ps, ps, rvsh, ...); the agent's CPU
// is read from its CPU-time clock around each rvsh run, and its ratio to ps's is each run's
// own pair's, the median of them.
#include "rig.h"
#include "timing.h"

#include <runview/host_transport.h>
#include <runview/platform.h>
#include <runview/wire.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

double ms_since(clk::time_point t) { return std::chrono::duration<double, std::milli>(clk::now() - t).count(); }

// ---- the agent's figures from /proc ----

long status_value(pid_t pid, const char *key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t n = std::strlen(key);
    while (std::getline(f, line)) {
        if (line.compare(0, n, key) == 0) return std::stol(line.substr(n));
    }
    return -1;
}

// The agent's resident size and threads at their highest while it runs.
struct peak_watch {
    std::atomic<bool> stop{false};
    std::atomic<long> rss_kb{0}, threads{0};
    std::thread th;
};

void watch_start(peak_watch &w, pid_t pid) {
    w.stop = false;
    w.rss_kb = 0;
    w.threads = 0;
    w.th = std::thread([&w, pid] {
        while (!w.stop) {
            w.rss_kb = std::max(w.rss_kb.load(), status_value(pid, "VmRSS:"));
            w.threads = std::max(w.threads.load(), status_value(pid, "Threads:"));
            usleep(10000);
        }
    });
}

void watch_stop(peak_watch &w) {
    w.stop = true;
    w.th.join();
}

// ---- listings through the platform client, as the library pages them ----

struct listing {
    size_t rows = 0;
    bool complete = false;
    double ms = 0;
};

// Pages a listing on queue q; stops after max_rows rows when given (an abandoned listing).
listing page(uint32_t q, uint32_t type, size_t max_rows = SIZE_MAX) {
    listing out;
    clk::time_point t = clk::now();
    uint32_t a = 0, b = 0;
    while (out.rows < max_rows) {
        std::vector<uint8_t> req = rig::info_request(a, b, type);
        void *reply = nullptr;
        uint32_t len = 80;
        uint8_t ctx[64];
        int rc = cmi_req_resp(3621, REQ_GETNEXT, req.data(), &reply, &len, ctx, ctx, 91, q, 10);
        if (rc != 0) break;
        if (reply == nullptr || len < PROC_INFO_REC_SIZE) {
            std::free(reply);
            out.complete = true;
            break;
        }
        a = rvw::get_be32(static_cast<uint8_t *>(reply) + 4);
        b = rvw::get_be32(static_cast<uint8_t *>(reply) + 8);
        std::free(reply);
        ++out.rows;
    }
    out.ms = ms_since(t);
    return out;
}

listing page_on_own_queue(uint32_t type) {
    uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
    listing l = page(q, type);
    mts_unbind(q, 0);
    return l;
}

struct concurrent_result {
    size_t complete = 0, total = 0;
    double p50_ms = 0, max_ms = 0;
    long peak_rss_kb = 0, peak_threads = 0;
};

concurrent_result concurrent_pagers(pid_t agent, int n, uint32_t type) {
    std::vector<listing> got(static_cast<size_t>(n));
    peak_watch w;
    watch_start(w, agent);
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) ts.emplace_back([&got, i, type] { got[static_cast<size_t>(i)] = page_on_own_queue(type); });
    for (std::thread &t : ts) t.join();
    watch_stop(w);
    concurrent_result r;
    std::vector<double> ms;
    for (const listing &l : got) {
        r.complete += l.complete ? 1 : 0;
        ms.push_back(l.ms);
        r.max_ms = std::max(r.max_ms, l.ms);
    }
    r.total = got.size();
    r.p50_ms = rig::median(ms);
    r.peak_rss_kb = w.rss_kb;
    r.peak_threads = w.threads;
    return r;
}

// ---- the statistics request ----

// One statistics exchange on queue q, its round trip in microseconds (-1: it failed).
double stats_exchange_us(uint32_t q) {
    void *reply = nullptr;
    uint32_t len = 0;
    uint8_t ctx[64];
    clk::time_point t = clk::now();
    int rc = cmi_req_resp(3612, REQ_GET, nullptr, &reply, &len, ctx, ctx, 91, q, 10);
    double us = std::chrono::duration<double, std::micro>(clk::now() - t).count();
    std::free(reply);
    return rc == 0 && len == SYS_STAT_REC_SIZE ? us : -1;
}

struct stats_times {
    double p50_us = 0, p99_us = 0, max_us = 0;
    double busy_p50_us = 0, busy_p99_us = 0, busy_max_us = 0; // while listings of every process run
    double stale_max_us = 0;
    int failed = 0;
};

// n exchanges back to back on q, their round trips in microseconds, sorted.
std::vector<double> stats_round_trips(uint32_t q, int n, int &failed) {
    std::vector<double> us;
    for (int i = 0; i < n; ++i) {
        double t = stats_exchange_us(q);
        if (t < 0) ++failed;
        else us.push_back(t);
    }
    std::sort(us.begin(), us.end());
    return us;
}

// 2,000 exchanges back to back; 2,000 more while another client pages `show processes` over
// and over (the passes of every host process the sampler's count and the dispatcher meet);
// then 5 that each come after more than a second, when the count they find is older than a
// second.
stats_times stats_answers() {
    uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
    stats_times r;
    std::vector<double> us = stats_round_trips(q, 2000, r.failed);
    r.p50_us = rig::percentile(us, 0.5);
    r.p99_us = rig::percentile(us, 0.99);
    r.max_us = us.empty() ? 0 : us.back();
    std::atomic<bool> stop{false};
    std::thread lister([&stop] {
        while (!stop) page_on_own_queue(0);
    });
    usleep(100 * 1000);
    us = stats_round_trips(q, 2000, r.failed);
    stop = true;
    lister.join();
    r.busy_p50_us = rig::percentile(us, 0.5);
    r.busy_p99_us = rig::percentile(us, 0.99);
    r.busy_max_us = us.empty() ? 0 : us.back();
    for (int i = 0; i < 5; ++i) {
        usleep(1200 * 1000);
        double t = stats_exchange_us(q);
        if (t < 0) ++r.failed;
        r.stale_max_us = std::max(r.stale_max_us, t);
    }
    mts_unbind(q, 0);
    return r;
}

// ---- rvsh against ps ----

// The whole CPU time (user + system, every thread) of a process in milliseconds, from its
// CPU-time clock: to the nanosecond, where /proc's ticks count in 10 ms steps.
double process_cpu_ms(pid_t pid) {
    clockid_t id;
    timespec t{};
    if (clock_getcpuclockid(pid, &id) != 0 || clock_gettime(id, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct compared {
    double a_ms, b_ms, a_cpu_ms, b_cpu_ms, agent_cpu_ms;
    // The agent's CPU over b's, each run's own pair (the two commands one after the other):
    // the median, the lowest and the highest.
    double agent_ratio, agent_ratio_lo, agent_ratio_hi;
    size_t a_lines, b_lines;
    int failures;
};

// runs of a and b, one after the other, in turns (a b, b a, a b, ...), so that neither is
// always first after the other; each figure is the median of its runs.
compared compare(const std::vector<std::string> &a, const std::vector<std::string> &b, int runs, pid_t agent) {
    rig::timed(a);
    rig::timed(b);
    std::vector<double> aw, bw, ac, bc, agc, ratio;
    compared c{};
    for (int i = 0; i < runs; ++i) {
        rig::timed_run x, y;
        double agent_ms = 0;
        auto run_a = [&] {
            double t0 = process_cpu_ms(agent);
            x = rig::timed(a);
            agent_ms = process_cpu_ms(agent) - t0;
        };
        if (i % 2 == 0) {
            run_a();
            y = rig::timed(b);
        } else {
            y = rig::timed(b);
            run_a();
        }
        if (!x.ok() || !y.ok()) {
            ++c.failures;
            continue;
        }
        aw.push_back(x.ms);
        bw.push_back(y.ms);
        ac.push_back(x.cpu_ms);
        bc.push_back(y.cpu_ms);
        agc.push_back(agent_ms);
        if (y.cpu_ms > 0) ratio.push_back(agent_ms / y.cpu_ms);
        c.a_lines = x.lines;
        c.b_lines = y.lines;
    }
    c.a_ms = rig::median(aw);
    c.b_ms = rig::median(bw);
    c.a_cpu_ms = rig::median(ac);
    c.b_cpu_ms = rig::median(bc);
    c.agent_cpu_ms = rig::median(agc);
    std::sort(ratio.begin(), ratio.end());
    c.agent_ratio = rig::median(ratio);
    c.agent_ratio_lo = ratio.empty() ? 0 : ratio.front();
    c.agent_ratio_hi = ratio.empty() ? 0 : ratio.back();
    return c;
}

// The load averages now, as /proc/loadavg has them.
std::string load_now() {
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen;
    f >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void goal(const char *what, double figure, double limit, const char *unit) {
    std::printf("  %-58s %10.3f %-4s goal <= %-8g %s\n", what, figure, unit, limit, figure <= limit ? "met" : "MISSED");
}

void print_compare(const char *label, const compared &c) {
    std::printf("  %-34s rvsh %8.1f ms (%zu lines)  other %8.1f ms (%zu lines)%s\n", label, c.a_ms, c.a_lines, c.b_ms,
                c.b_lines, c.failures != 0 ? "  SOME RUNS FAILED" : "");
}

// ---- processes: sleepers, load, limits ----

// One spinning process a CPU at nice 19: every core busy, the measured commands first in line.
std::vector<pid_t> start_load() {
    std::vector<pid_t> kids;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    pid_t parent = getpid();
    for (long i = 0; i < cpus; ++i) {
        pid_t c = fork();
        if (c == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0);
            errno = 0;
            if (nice(19) == -1 && errno != 0) _exit(1);
            for (;;) asm volatile("" ::: "memory"); // spins, never optimised away
        }
        if (c > 0) kids.push_back(c);
    }
    return kids;
}

// The first `show processes cpu` after per-process sampling stopped (the shell's own second of
// the CPU summary included), then the next one, sampling on; runs times, each after the
// sampler went idle again (cpu_sampling_idle_s 8 and its tick). Medians, and the slowest first.
struct first_cpu_times {
    double first_ms = 0, first_max_ms = 0, next_ms = 0;
    size_t lines = 0;
    bool failed = false;
};

first_cpu_times first_cpu_tables(const std::vector<std::string> &cmd, int runs) {
    first_cpu_times r;
    std::vector<double> first, next;
    for (int i = 0; i < runs; ++i) {
        sleep(10);
        rig::timed_run a = rig::timed(cmd);
        rig::timed_run b = rig::timed(cmd);
        r.failed = r.failed || !a.ok() || !b.ok();
        first.push_back(a.ms);
        next.push_back(b.ms);
        std::printf("    first %.0f ms, next %.0f ms\n", a.ms, b.ms);
        r.first_max_ms = std::max(r.first_max_ms, a.ms);
        r.lines = a.lines;
    }
    r.first_ms = rig::median(first);
    r.next_ms = rig::median(next);
    return r;
}

// The goals of a crowded host that the agent's own work decides: one `show processes`'s CPU
// against ps's, the statistics answer, the first CPU table after an idle spell.
void crowded_goals(const std::vector<std::string> &procs_cmd, const std::vector<std::string> &ps_cmd,
                   const std::vector<std::string> &cpu_cmd, int runs, pid_t agent) {
    std::printf("  load %s\n", load_now().c_str());
    compared procs = compare(procs_cmd, ps_cmd, runs, agent);
    print_compare("show processes vs ps, quiet", procs);
    goal("show processes, wall / ps wall (quiet)", procs.a_ms / procs.b_ms, 0.15, "x");
    std::printf("  CPU a listing (medians): agent %.1f ms + rvsh %.1f ms, ps %.1f ms; agent / ps of each run's "
                "pair %.3f (%.3f-%.3f)\n",
                procs.agent_cpu_ms, procs.a_cpu_ms, procs.b_cpu_ms, procs.agent_ratio, procs.agent_ratio_lo,
                procs.agent_ratio_hi);
    goal("show processes, (agent + rvsh CPU) / ps CPU", (procs.agent_cpu_ms + procs.a_cpu_ms) / procs.b_cpu_ms, 0.4, "x");
    goal("show processes, agent CPU / ps CPU (median of pairs)", procs.agent_ratio, 0.2, "x");
    std::printf("  load %s\n", load_now().c_str());
    stats_times st = stats_answers();
    std::printf("  statistics request: p50 %.0f us, p99 %.0f us, max %.0f us back to back (2,000); beside listings "
                "p50 %.0f us, p99 %.0f us, max %.0f us; %.0f us at most when the count was older than a second%s\n",
                st.p50_us, st.p99_us, st.max_us, st.busy_p50_us, st.busy_p99_us, st.busy_max_us, st.stale_max_us,
                st.failed != 0 ? "  SOME FAILED" : "");
    goal("statistics answer, p99 (back to back, beside listings, after a second)",
         std::max({st.p99_us, st.busy_p99_us, st.stale_max_us}) / 1000, 1, "ms");
    std::printf("  load %s\n", load_now().c_str());
    first_cpu_times fc = first_cpu_tables(cpu_cmd, 5);
    std::printf("  show processes cpu: the first after sampling stopped %.0f ms (slowest %.0f), the next %.0f ms "
                "(%zu lines), medians of 5%s\n",
                fc.first_ms, fc.first_max_ms, fc.next_ms, fc.lines, fc.failed ? "  FAILED" : "");
    goal("the first show processes cpu after sampling stopped", fc.first_ms / 1000, 1.3, "s");
    std::printf("  load %s\n", load_now().c_str());
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int extra = 20000, small = 5000, runs = 9, pagers = 128;
    bool crowded_only = argc > 1 && std::strcmp(argv[1], "--crowded") == 0;
    for (int i = crowded_only ? 2 : 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--extra") == 0) extra = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--small") == 0) small = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--pagers") == 0) pagers = std::max(1, std::atoi(argv[i + 1]));
    }
    std::string why;
    if (!rig::make_room(static_cast<size_t>(extra) + 64, why)) {
        std::fprintf(stderr, "scale_bench: %s\n", why.c_str());
        return 1;
    }
    rig::crowd sleepers = rig::crowd_start();
    rig::temp_dir dir("rvagent-scale");
    rig::agent_process agent = rig::agent_in(dir.path);
    // Room for every pager's connection; per-process sampling stays 8 s after a CPU table.
    {
        std::ofstream f(agent.config);
        f << "[agent]\nmax_clients = " << pagers + 64 << "\ncpu_sampling_idle_s = 8\n";
    }
    std::string err;
    if (!rig::start_agent(agent, err)) {
        std::fprintf(stderr, "scale_bench: %s\n", err.c_str());
        return 1;
    }
    rvp::transport_set_socket_path(agent.socket);
    unsetenv("RVSH_LIBRARY");
    const std::string rvsh = rig::rvsh_path();
    auto shell = [&](const std::string &cmd) { return std::vector<std::string>{rvsh, "--socket", agent.socket, "-c", cmd}; };
    const std::vector<std::string> ps_procs = {"ps", "-e", "-o", "pid,stat,tty,comm"};
    const std::vector<std::string> ps_mem = {"ps", "-e", "-o", "pid,vsz,rss,comm"};
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("nproc %ld, %zu processes on the host, %d runs each, alternating; medians; agent pid %d\n", cpus,
                rig::host_process_count(), runs, static_cast<int>(agent.pid));
    if (crowded_only) {
        size_t grown = rig::crowd_grow(sleepers, extra);
        std::printf("+%zu processes (%zu in all):\n", grown, rig::host_process_count());
        crowded_goals(shell("show processes"), ps_procs, shell("show processes cpu"), runs, agent.pid);
        rig::crowd_stop(sleepers);
        rig::stop_agent(agent);
        return 0;
    }

    size_t started = rig::crowd_grow(sleepers, small);
    std::printf("+%zu processes (%zu in all):\n", started, rig::host_process_count());
    compared mem5 = compare(shell("show processes memory"), ps_mem, runs, agent.pid);
    print_compare("show processes memory vs ps", mem5);
    goal("show processes memory, wall / ps wall", mem5.a_ms / mem5.b_ms, 0.3, "x");
    concurrent_result c128 = concurrent_pagers(agent.pid, pagers, 0);
    std::printf("  %d concurrent pagers: %zu of %zu complete, p50 %.0f ms, slowest %.0f ms\n", pagers, c128.complete,
                c128.total, c128.p50_ms, c128.max_ms);
    goal("concurrent pagers: listings not complete", static_cast<double>(c128.total - c128.complete), 0, "");
    goal("concurrent pagers: listing p50", c128.p50_ms / 1000, 1, "s");
    goal("concurrent pagers: agent peak RSS", static_cast<double>(c128.peak_rss_kb) / 1024, 64, "MiB");
    goal("concurrent pagers: agent peak threads / (2 x cores + connections)",
         static_cast<double>(c128.peak_threads) / static_cast<double>(2 * cpus + pagers), 1, "x");

    started = rig::crowd_grow(sleepers, extra - static_cast<int>(started));
    std::printf("+%zu processes (%zu in all):\n", started, rig::host_process_count());
    compared mem20 = compare(shell("show processes memory"), ps_mem, runs, agent.pid);
    print_compare("show processes memory vs ps", mem20);
    goal("show processes memory, wall / ps wall", mem20.a_ms / mem20.b_ms, 0.3, "x");
    compared json = compare(shell("show processes | json"), shell("show processes"), runs, agent.pid);
    print_compare("show processes | json vs text", json);
    goal("| json wall / text wall", json.a_ms / json.b_ms, 1.15, "x");

    // Nothing asked for a while: the sampler's host tick alone.
    sleep(6);
    goal("idle agent CPU, 10 s", rig::cpu_percent(agent.pid, 10), 0.1, "%");
    // A CPU table arms the per-process sampler for cpu_sampling_idle_s (8 s): its seconds
    // after the listing, without it.
    page_on_own_queue(2);
    sleep(1);
    goal("armed per-process sampler CPU, 5 s", rig::cpu_percent(agent.pid, 5), 4, "%");
    crowded_goals(shell("show processes"), ps_procs, shell("show processes cpu"), runs, agent.pid);

    // Abandoned listings: each on a connection kept open, stopped after its first row.
    std::vector<uint32_t> held;
    for (int i = 0; i < 16; ++i) {
        uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
        page(q, static_cast<uint32_t>(i % 2 == 0 ? 0 : 4), 1);
        held.push_back(q);
    }
    concurrent_result c8 = concurrent_pagers(agent.pid, 8, 0);
    long rss = status_value(agent.pid, "VmRSS:");
    std::printf("  16 abandoned listings, then 8 pagers (%zu of 8 complete, p50 %.0f ms): RSS %ld KiB after (%ld anonymous, "
                "%ld file), %ld KiB at the peak while they paged\n",
                c8.complete, c8.p50_ms, rss, status_value(agent.pid, "RssAnon:"), status_value(agent.pid, "RssFile:"),
                c8.peak_rss_kb);
    goal("agent RSS after them", static_cast<double>(std::max(rss, c8.peak_rss_kb)) / 1024, 32, "MiB");
    for (uint32_t q : held) mts_unbind(q, 0);

    std::vector<pid_t> load = start_load();
    sleep(1);
    compared loaded = compare(shell("show processes"), ps_procs, runs, agent.pid);
    rig::stop_sleepers(load);
    print_compare("show processes vs ps, loaded", loaded);
    goal("show processes, wall / ps wall (every core busy, niced)", loaded.a_ms / loaded.b_ms, 0.4, "x");

    rig::crowd_stop(sleepers);
    rig::stop_agent(agent);
    return 0;
}
