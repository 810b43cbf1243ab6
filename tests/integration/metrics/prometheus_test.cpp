// A chassis of real agents (a supervisor and two modules) scraped every second by a real
// Prometheus server on loopback, asked through its HTTP API what it stored; and the example
// alert rules of docs/metrics checked and unit-tested by promtool.
#include "chassis_rig.h"
#include "http_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

bool have(const std::string &program) { return rig::run({"sh", "-c", "command -v " + program}).status == 0; }

std::string url_encoded(const std::string &s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A Prometheus server of this test: its own port, configuration and storage; killed at the end.
struct prometheus {
    pid_t pid = -1;
    int port = 0;
    std::string log;

    bool start(const std::string &dir, const std::string &config, std::string &err) {
        std::ofstream(dir + "/prometheus.yml") << config;
        log = dir + "/prometheus.log";
        for (int attempt = 0; attempt < 3 && pid < 0; ++attempt) {
            port = mt::free_port();
            pid = rig::spawn({"prometheus", "--config.file=" + dir + "/prometheus.yml",
                              "--storage.tsdb.path=" + dir + "/tsdb", "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                             log, SIGKILL);
            if (pid > 0 && !rig::wait_until([&] { return mt::http_request(port, "/-/ready", {}, "GET", 1s).status == 200; }, 30s)) {
                stop(); // the port was taken meanwhile, or it did not come up: once more
            }
        }
        if (pid < 0) err = "prometheus did not come up:\n" + rig::read_text(log);
        return pid > 0;
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~prometheus() { stop(); }

    // The instant vector of a query: each series's labels and value.
    std::vector<std::pair<json, double>> query(const std::string &promql) {
        std::vector<std::pair<json, double>> out;
        mt::http_answer r = mt::http_request(port, "/api/v1/query?query=" + url_encoded(promql));
        if (r.status != 200) return out;
        json j = json::parse(r.body, nullptr, false);
        if (j.is_discarded() || j["status"] != "success") return out;
        for (const json &s : j["data"]["result"]) out.emplace_back(s["metric"], std::stod(s["value"][1].get<std::string>()));
        return out;
    }
    // The value of a query that gives one series; -1 when it gives none or more.
    double one(const std::string &promql) {
        auto v = query(promql);
        return v.size() == 1 ? v[0].second : -1;
    }
    std::string targets() { return mt::http_request(port, "/api/v1/targets").body; }
};

uint64_t meminfo_total_bytes() {
    std::string text = rig::read_text("/proc/meminfo");
    size_t at = text.find("MemTotal:");
    return std::strtoull(text.c_str() + at + 9, nullptr, 10) * 1024;
}

TEST(PrometheusTest, ExampleAlertRulesPassPromtool) {
    if (!have("promtool")) GTEST_SKIP() << "promtool (Debian package prometheus) is not installed; scripts/setup.sh installs it";
    const std::string dir = RV_DOCS_DIR "/metrics";
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{"promtool", "check", "rules", dir + "/runview-alerts.yml"},
          std::vector<std::string>{"promtool", "test", "rules", dir + "/runview-alerts.test.yml"},
          std::vector<std::string>{"promtool", "check", "config", dir + "/prometheus.yml"}}) {
        rig::result r = rig::run(argv);
        EXPECT_EQ(r.status, 0) << argv[1] << " " << argv[2] << ":\n" << r.out << r.err;
    }
}

TEST(PrometheusTest, ScrapesAChassisOfAgents) {
    if (!have("prometheus") || !have("promtool"))
        GTEST_SKIP() << "prometheus (Debian package prometheus) is not installed; scripts/setup.sh installs it";
    rig::chassis c;
    c.sup.extra_toml = R"([metrics]
listen = "127.0.0.1:0"

[[service]]
name = "crasher"
command = "sleep 1; kill -SEGV $$"
restart = "always"
restart_delay_ms = 300

[[service]]
name = "quitter"
command = "sleep 1; exit 3"
restart_delay_ms = 300
)";
    c.module_toml = "[metrics]\nlisten = \"127.0.0.1:0\"\n";
    std::string err;
    struct chassis_guard {
        rig::chassis &c;
        ~chassis_guard() { rig::stop(c); }
    } guard{c};
    ASSERT_TRUE(rig::start(c, {{3, 2}, {4, 2}}, 4, err)) << err;

    int sup_port = mt::metrics_port(c.sup);
    int m3_port = mt::metrics_port(*rig::module(c, 3)), m4_port = mt::metrics_port(*rig::module(c, 4));
    ASSERT_TRUE(sup_port != 0 && m3_port != 0 && m4_port != 0) << rig::read_text(c.sup.log);

    // promtool finds nothing to say about a scrape of either kind of agent.
    ASSERT_TRUE(rig::wait_until([&] {
        return mt::sample_value(mt::http_request(sup_port, "/metrics").body, R"(runview_module_up{slot="4"})") == 1;
    }));
    for (int port : {sup_port, m3_port}) {
        mt::http_answer scrape = mt::http_request(port, "/metrics");
        ASSERT_EQ(scrape.status, 200);
        rig::result lint = rig::run({"promtool", "check", "metrics"}, {}, scrape.body);
        EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
        EXPECT_EQ(lint.out + lint.err, "") << "port " << port;
    }

    prometheus prom;
    std::string cfg = "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
                      "  - job_name: sup\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(sup_port) +
                      "']\n  - job_name: module\n    static_configs:\n"
                      "      - targets: ['127.0.0.1:" + std::to_string(m3_port) + "']\n        labels: {module: '3'}\n"
                      "      - targets: ['127.0.0.1:" + std::to_string(m4_port) + "']\n        labels: {module: '4'}\n";
    ASSERT_TRUE(prom.start(c.dir, cfg, err)) << err;

    // Every agent scraped, in whichever format Prometheus asked for.
    ASSERT_TRUE(rig::wait_until([&] {
        auto up = prom.query("up");
        return up.size() == 3 && up[0].second == 1 && up[1].second == 1 && up[2].second == 1;
    }, 60s)) << prom.targets();

    // The host's CPU counters go up from one scrape to the next.
    double cpu = prom.one(R"(sum(runview_host_cpu_seconds_total{job="sup"}))");
    ASSERT_GT(cpu, 0);
    EXPECT_TRUE(rig::wait_until([&] { return prom.one(R"(sum(runview_host_cpu_seconds_total{job="sup"}))") > cpu; }));
    EXPECT_GT(prom.one(R"(count(runview_host_cpu_core_seconds_total{job="sup",mode="idle"}))"), 0);
    // Memory as /proc/meminfo has it, within a page.
    EXPECT_NEAR(prom.one(R"(runview_host_memory_total_bytes{job="sup"})"), static_cast<double>(meminfo_total_bytes()), 4096);
    EXPECT_NEAR(prom.one(R"(runview_host_memory_total_bytes{module="3"})"), static_cast<double>(meminfo_total_bytes()), 4096);

    // The crashing service: each SIGSEGV counted as killed, and it is started again and again.
    EXPECT_TRUE(rig::wait_until([&] {
        return prom.one(R"(runview_service_exits_total{job="sup",service="crasher",kind="killed"})") >= 2;
    }, 60s));
    EXPECT_EQ(prom.one(R"(runview_service_exits_total{job="sup",service="crasher",kind="exited"})"), 0);
    EXPECT_EQ(prom.one(R"(runview_service_exits_total{job="sup",service="crasher",kind="core_dumped"})"), 0);
    double starts = prom.one(R"(runview_service_starts_total{job="sup",service="crasher"})");
    EXPECT_GE(starts, 2);
    EXPECT_TRUE(rig::wait_until([&] { return prom.one(R"(runview_service_starts_total{job="sup",service="crasher"})") > starts; }));
    EXPECT_TRUE(rig::wait_until([&] {
        return prom.one(R"(runview_service_exits_total{job="sup",service="quitter",kind="exited"})") >= 1;
    }));

    // Every module up as the supervisor's directory sees it, with its figures.
    auto module_up = prom.query(R"(runview_module_up{job="sup"})");
    ASSERT_EQ(module_up.size(), 3u) << "slots 1, 3 and 4";
    for (const auto &[labels, value] : module_up) EXPECT_EQ(value, 1) << labels.dump();
    EXPECT_TRUE(rig::wait_until([&] {
        return prom.query(R"(runview_module_memory_total_bytes{job="sup"})").size() == 3 &&
               prom.query(R"(runview_module_cpu_busy_ratio{job="sup",window="5s"})").size() == 3;
    }));
    EXPECT_GT(prom.one(R"(runview_module_exchange_duration_seconds_count{job="sup",slot="3"})"), 0)
        << "the supervisor's statistics exchanges with the module";

    // One module killed: the supervisor sees it down, and Prometheus loses its scrape.
    rig::kill_agent(*rig::module(c, 4));
    EXPECT_TRUE(rig::wait_until([&] { return prom.one(R"(runview_module_up{job="sup",slot="4"})") == 0; }, 60s));
    EXPECT_TRUE(rig::wait_until([&] { return prom.one(R"(up{module="4"})") == 0; }, 60s));
    EXPECT_EQ(prom.one(R"(runview_module_up{job="sup",slot="3"})"), 1);
    EXPECT_EQ(prom.one(R"(up{job="sup"})"), 1) << "the supervisor's scrape goes on";
    // A report that asks it fails with the module's timeout, and the supervisor counts it so.
    std::string out;
    EXPECT_EQ(rig::run_rvsh(c.sup.socket, "show system resources module 4", out), 1) << out;
    const std::string timeouts = R"(runview_module_exchange_failures_total{slot="4",reason="timeout"})";
    std::string scrape = mt::http_request(sup_port, "/metrics").body;
    EXPECT_GE(mt::sample_value(scrape, timeouts), 1) << scrape;
    EXPECT_EQ(mt::sample_value(scrape, R"(runview_module_exchange_failures_total{slot="4",reason="refused"})"), 0);
    prom.stop();
}

} // namespace
