// The metrics endpoint's pieces, directly: listen addresses, content negotiation, the writer of
// the two formats, and [metrics] of the configuration.
#include "config.h"
#include "metrics/exposition.h"
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace {

// Feeds fixed inputs to the listen address parser, the Accept header check, the exposition writer
// and the configuration loader, with no agent running. The first two tests walk tables and trace
// each input, so a failure names its row; the writer's output is searched as text, and the loader
// reads a file from a temporary folder. The tests share no state. In this one, the loopback column
// counts only for addresses that parse, an IPv6 address needs brackets, and port 0 is accepted
// while 65536 is not.
TEST(MetricsListenTest, AddressesAndWhetherTheyAreLoopback) {
    struct listen_case {
        const char *text;
        bool ok, loopback;
    } cases[] = {
        {"127.0.0.1:9464", true, true},   {"127.3.4.5:0", true, true},     {"localhost:80", true, true},
        {"[::1]:9464", true, true},       {"0.0.0.0:9464", true, false},   {"10.1.2.3:1", true, false},
        {"[::]:9464", true, false},       {"127.0.0.1", false, false},     {":9464", false, false},
        {"host.example:80", false, false}, {"[::1]9464", false, false},    {"::1:9464", false, false},
        {"127.0.0.1:65536", false, false}, {"127.0.0.1:-1", false, false}, {"127.0.0.1:", false, false},
    };
    for (const listen_case &c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_storage addr{};
        socklen_t len = 0;
        ASSERT_EQ(rva::parse_listen_address(c.text, addr, len), c.ok);
        if (c.ok) {
            EXPECT_EQ(rva::is_loopback(addr), c.loopback);
        }
    }
}

TEST(MetricsNegotiationTest, OpenMetricsOnlyWhenPreferred) {
    struct accept_case {
        const char *accept;
        // True needs OpenMetrics named outright, in a version the agent writes, with a nonzero
        // weight not beaten by text/plain. A missing q means 1, so q=0.2 loses to a bare
        // text/plain, and a wildcard alone is not enough.
        bool openmetrics;
    } cases[] = {
        {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
         "text/plain;version=0.0.4;q=0.5,*/*;q=0.1", true},
        {"application/openmetrics-text", true},
        {"text/plain;version=0.0.4;q=0.3, application/openmetrics-text; version=1.0.0; q=0.9", true},
        {nullptr, false},
        {"*/*", false},
        {"text/plain", false},
        {"application/openmetrics-text;version=0.0.1", false}, // a version this agent does not write
        {"application/openmetrics-text;q=0.2, text/plain", false},
        {"application/openmetrics-text;q=0", false},
    };
    for (const accept_case &c : cases) {
        SCOPED_TRACE(c.accept != nullptr ? c.accept : "(none)");
        EXPECT_EQ(rva::wants_openmetrics(c.accept), c.openmetrics);
    }
}

TEST(MetricsExpositionTest, EscapesLabelsAndNamesFamiliesPerFormat) {
    for (bool om : {false, true}) {
        SCOPED_TRACE(om ? "openmetrics" : "text");
        rva::exposition x;
        x.openmetrics = om;
        rva::family(x, "runview_service_starts_total", rva::METRIC_COUNTER, "Starts.");
        // The label value holds a quote, a backslash and a newline, which must come out escaped; a
        // raw newline would split the sample line.
        rva::sample_u64(x, "runview_service_starts_total", {{"service", "a\"b\\c\nd"}, {"vdc", "1"}}, 7);
        uint64_t buckets[rva::LATENCY_BUCKETS] = {};
        // Each entry counts its own bucket only, and the writer adds them up: 2 in the first and 1
        // in the last print as 2 from le="0.00001" through le="10", then 3 at +Inf.
        buckets[0] = 2;
        buckets[rva::LATENCY_BUCKETS - 1] = 1; // above 10 s
        rva::family(x, "runview_agent_request_duration_seconds", rva::METRIC_HISTOGRAM, "Latency.");
        // The sum goes in as nanoseconds and comes out as seconds: 12500000000 becomes 12.5.
        rva::histogram_samples(x, "runview_agent_request_duration_seconds", {}, buckets, 3, 12500000000);
        rva::finish(x);
        const std::string &t = x.out;
        // OpenMetrics drops _total from the family name in the TYPE line, while the sample line
        // below keeps it in both formats.
        EXPECT_NE(t.find(om ? "# TYPE runview_service_starts counter\n" : "# TYPE runview_service_starts_total counter\n"),
                  std::string::npos) << t;
        EXPECT_NE(t.find("runview_service_starts_total{service=\"a\\\"b\\\\c\\nd\",vdc=\"1\"} 7\n"), std::string::npos) << t;
        EXPECT_NE(t.find("runview_agent_request_duration_seconds_bucket{le=\"0.00001\"} 2\n"), std::string::npos);
        EXPECT_NE(t.find("runview_agent_request_duration_seconds_bucket{le=\"10\"} 2\n"), std::string::npos);
        EXPECT_NE(t.find("runview_agent_request_duration_seconds_bucket{le=\"+Inf\"} 3\n"), std::string::npos);
        EXPECT_NE(t.find("runview_agent_request_duration_seconds_sum 12.5\n"), std::string::npos);
        EXPECT_NE(t.find("runview_agent_request_duration_seconds_count 3\n"), std::string::npos);
        // Only OpenMetrics ends with the EOF marker. The size check comes first because size() - 6
        // would wrap on shorter output.
        EXPECT_EQ(t.size() >= 6 && t.substr(t.size() - 6) == "# EOF\n", om);
    }
    // Buckets read while requests add to them never go above the count read before them.
    rva::exposition x;
    uint64_t racing[rva::LATENCY_BUCKETS] = {};
    // The bucket holds 5 but the count passed is 4, so the printed bucket must be capped at 4.
    racing[0] = 5;
    rva::histogram_samples(x, "h", {}, racing, 4, 0);
    EXPECT_NE(x.out.find("h_bucket{le=\"0.00001\"} 4\n"), std::string::npos) << x.out;
}

TEST(MetricsConfigTest, DefaultsAndFilesBesideTheConfiguration) {
    rva::config cfg;
    std::string err;
    ASSERT_TRUE(rva::load_config("", cfg, err)) << err;
    EXPECT_EQ(cfg.metrics.listen, "") << "off unless configured";
    EXPECT_EQ(cfg.metrics.path, "/metrics");
    EXPECT_EQ(cfg.metrics.max_connections, 16u);
    EXPECT_EQ(cfg.metrics.timeout_s, 10u);
    EXPECT_EQ(cfg.metrics.header_timeout_s, 5u);
    char dir[] = "/tmp/rv-metrics-config-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/agent.toml";
    std::ofstream(path) << "[metrics]\nlisten = \"[::1]:9464\"\npath = \"/m\"\nbearer_token_file = \"tok\"\n"
                           "tls_cert_file = \"/etc/c.pem\"\ntls_key_file = \"k.pem\"\nmax_connections = 3\ntimeout_s = 5\nheader_timeout_s = 2\n";
    ASSERT_TRUE(rva::load_config(path, cfg, err)) << err;
    unlink(path.c_str());
    rmdir(dir);
    EXPECT_EQ(cfg.metrics.listen, "[::1]:9464");
    EXPECT_EQ(cfg.metrics.path, "/m");
    EXPECT_EQ(cfg.metrics.bearer_token_file, std::string(dir) + "/tok");
    EXPECT_EQ(cfg.metrics.tls_cert_file, "/etc/c.pem");
    EXPECT_EQ(cfg.metrics.tls_key_file, std::string(dir) + "/k.pem");
    EXPECT_EQ(cfg.metrics.max_connections, 3u);
    EXPECT_EQ(cfg.metrics.timeout_s, 5u);
    EXPECT_EQ(cfg.metrics.header_timeout_s, 2u);
}

} // namespace
