// The metrics endpoint of a real rvagent: what a scrape holds, the two formats, who may scrape,
// the settings it refuses, TLS, and clients that try to hold it up.
#include "http_client.h"
#include "rig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// mode changes. chmod() sets the exact mode whatever the umask is, which matters for the
// credential files whose permissions the agent checks.
void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// The name is pasted into a shell command, so pass a plain program name.
bool have(const std::string &program) { return rig::run({"sh", "-c", "command -v " + program}).status == 0; }

// Reads one value as the kernel prints it, in kB. The offset skips the key and its colon, and
// strtoull() skips the spaces: "MemTotal:   2048 kB" gives 2048. A key that is not there gives 0.
uint64_t meminfo_kb(const std::string &key) {
    std::string text = rig::read_text("/proc/meminfo");
    size_t at = text.find(key + ":");
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size() + 1, nullptr, 10);
}

// An agent in dir with the given configuration, its metrics endpoint up.
struct metrics_agent {
    // Declared before the agent, which is set up inside it, and so removed after it: the
    // destructor below stops the agent while the folder still exists.
    rig::temp_dir dir{"rv-metrics"};
    rig::agent_process a = rig::agent_in(dir.path);
    int port = 0;

    // The tests listen on port 0 and let the system choose, so the real port has to be found in
    // the agent's log. When it is not there, err carries the whole log.
    bool start(const std::string &toml, std::string &err) {
        write_file(a.config, toml);
        if (!rig::start_agent(a, err)) return false;
        port = mt::metrics_port(a);
        if (port == 0) err = "no metrics port in the log:\n" + rig::read_text(a.log);
        return port != 0;
    }
    // Runs as well when a failed ASSERT leaves the test early, so no agent stays behind.
    ~metrics_agent() { rig::stop_agent(a); }
};

TEST(MetricsEndpointTest, ServesHostServicesAndAgentInBothFormats) {
    metrics_agent m;
    std::string err;
    ASSERT_TRUE(m.start(R"([[service]]
name = "steady"
command = ["sleep", "3600"]
memory_limit_kb = 512000
[[service]]
name = "quitter"
command = "sleep 0.2; exit 3"
restart_delay_ms = 200
[metrics]
listen = "127.0.0.1:0"
)", err)) << err;
    ASSERT_TRUE(rig::agent_answers(m.a.socket)); // one ping, counted below
    mt::http_answer r;
    ASSERT_TRUE(rig::wait_until([&] {
        r = mt::http_request(m.port, "/metrics");
        return mt::sample_value(r.body, R"(runview_service_exits_total{service="quitter",vdc="1",kind="exited"})") >= 2;
    })) << r.body;
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.headers.find("content-type: text/plain; version=0.0.4"), std::string::npos) << r.headers;
    const std::string &b = r.body;
    EXPECT_NEAR(mt::sample_value(b, "runview_host_memory_total_bytes"), meminfo_kb("MemTotal") * 1024.0, 4096);
    EXPECT_DOUBLE_EQ(mt::sample_value(b, "runview_host_memory_used_bytes") + mt::sample_value(b, "runview_host_memory_available_bytes"),
                     mt::sample_value(b, "runview_host_memory_total_bytes"));
    // MemFree and MemAvailable apart: free leaves the caches out, available counts them.
    EXPECT_NEAR(mt::sample_value(b, "runview_host_memory_free_bytes"), meminfo_kb("MemFree") * 1024.0,
                mt::sample_value(b, "runview_host_memory_total_bytes") / 20);
    EXPECT_LE(mt::sample_value(b, "runview_host_memory_free_bytes"), mt::sample_value(b, "runview_host_memory_available_bytes"));
    EXPECT_GE(mt::sample_value(b, R"(runview_host_cpu_seconds_total{mode="steal"})"), 0);
    EXPECT_GE(mt::sample_value(b, R"(runview_host_cpu_core_seconds_total{cpu="0",mode="steal"})"), 0);
    EXPECT_GT(mt::sample_value(b, R"(runview_host_cpu_seconds_total{mode="idle"})"), 0);
    EXPECT_GE(mt::sample_value(b, R"(runview_host_cpu_core_seconds_total{cpu="0",mode="idle"})"), 0);
    EXPECT_GT(mt::sample_value(b, "runview_host_processes"), 1);
    EXPECT_EQ(mt::sample_value(b, R"(runview_service_up{service="steady",vdc="1"})"), 1);
    EXPECT_EQ(mt::sample_value(b, R"(runview_service_starts_total{service="steady",vdc="1"})"), 1);
    EXPECT_GT(mt::sample_value(b, R"(runview_service_resident_bytes{service="steady",vdc="1"})"), 0);
    EXPECT_EQ(mt::sample_value(b, R"(runview_service_memory_limit_bytes{service="steady",vdc="1"})"), 512000.0 * 1024);
    EXPECT_EQ(mt::sample_value(b, R"(runview_service_memory_limit_bytes{service="quitter",vdc="1"})"), -1)
        << "no limit, no series";
    EXPECT_GE(mt::sample_value(b, R"(runview_service_starts_total{service="quitter",vdc="1"})"), 2);
    EXPECT_EQ(mt::sample_value(b, R"(runview_service_exits_total{service="quitter",vdc="1",kind="killed"})"), 0);
    EXPECT_GE(mt::sample_value(b, R"(runview_agent_requests_total{opcode="ping",status="ok"})"), 1);
    EXPECT_GE(mt::sample_value(b, "runview_agent_connections_accepted_total"), 1);
    EXPECT_GE(mt::sample_value(b, "runview_agent_request_duration_seconds_count"), 1);
    EXPECT_EQ(mt::sample_value(b, "runview_module_up"), -1) << "not a supervisor: no chassis series";
    if (have("promtool")) {
        rig::result lint = rig::run({"promtool", "check", "metrics"}, {}, b);
        EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
        EXPECT_EQ(lint.out + lint.err, "") << "promtool has something to say";
    }

    // What Prometheus itself asks for.
    mt::http_answer om = mt::http_request(m.port, "/metrics",
        {"Accept: application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
         "text/plain;version=0.0.4;q=0.5,*/*;q=0.1"});
    EXPECT_EQ(om.status, 200);
    EXPECT_NE(om.headers.find("content-type: application/openmetrics-text; version=1.0.0"), std::string::npos);
    EXPECT_NE(om.body.find("# TYPE runview_service_starts counter\n"), std::string::npos);
    EXPECT_GE(mt::sample_value(om.body, R"(runview_service_starts_total{service="steady",vdc="1"})"), 1);
    ASSERT_GE(om.body.size(), 6u);
    EXPECT_EQ(om.body.substr(om.body.size() - 6), "# EOF\n");
}

TEST(MetricsEndpointTest, OtherPathsMethodsAndTokens) {
    metrics_agent m;
    // The file ends in a newline and the requests below do not send one, so the agent must not
    // count it as part of the token.
    write_file(m.dir.file("token"), "s3cret-token\n", 0600);
    std::string err;
    ASSERT_TRUE(m.start("[metrics]\nlisten = \"127.0.0.1:0\"\npath = \"/m\"\nbearer_token_file = \"token\"\n", err))
        << err;
    // One wrong token differs only in its last character and another has the right one as its
    // beginning, so comparing a prefix would not be enough. "/m/x" without credentials gives 404
    // and not 401: the path is judged before the credentials.
    struct request_case {
        const char *what, *method, *path, *header;
        int status;
    } cases[] = {
        {"the right token", "GET", "/m", "Authorization: Bearer s3cret-token", 200},
        {"HEAD as well", "HEAD", "/m", "Authorization: Bearer s3cret-token", 200},
        {"no credentials", "GET", "/m", nullptr, 401},
        {"a wrong token", "GET", "/m", "Authorization: Bearer s3cret-tokem", 401},
        {"a longer one", "GET", "/m", "Authorization: Bearer s3cret-token2", 401},
        {"basic instead", "GET", "/m", "Authorization: Basic czNjcmV0LXRva2Vu", 401},
        {"another path", "GET", "/metrics", "Authorization: Bearer s3cret-token", 404},
        {"below the path", "GET", "/m/x", nullptr, 404},
        {"another method", "POST", "/m", "Authorization: Bearer s3cret-token", 405},
    };
    for (const request_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> headers;
        if (c.header != nullptr) headers.push_back(c.header);
        mt::http_answer r = mt::http_request(m.port, c.path, headers, c.method);
        EXPECT_EQ(r.status, c.status) << r.headers;
        // A refusal has to name the scheme it expects and must not give away any metrics.
        if (c.status == 401) {
            EXPECT_NE(r.headers.find("www-authenticate: bearer"), std::string::npos) << r.headers;
            EXPECT_EQ(r.body.find("runview_"), std::string::npos);
        }
        // HEAD succeeds as well but carries no body, so only GET is searched for a metric.
        if (c.status == 200 && std::string(c.method) == "GET") {
            EXPECT_NE(r.body.find("runview_host_memory_total_bytes"), std::string::npos);
        }
    }
    EXPECT_NE(rig::read_text(m.a.log).find("refused: metrics request from 127.0.0.1 without valid credentials"),
              std::string::npos);
    // The refused bearer tokens begin with the same letters, so this also catches a log line that
    // quotes a wrong token.
    EXPECT_EQ(rig::read_text(m.a.log).find("s3cret"), std::string::npos) << "the token is never logged";
}

TEST(MetricsEndpointTest, BasicAuthAgainstCryptHashes) {
    if (!have("openssl")) GTEST_SKIP() << "openssl makes the hash; it is not installed (scripts/setup.sh)";
    metrics_agent m;
    // A SHA-512 crypt hash. The password has a space in it, so it also shows that the password is
    // not cut at blanks.
    rig::result hash = rig::run({"openssl", "passwd", "-6", "-salt", "rvtestsalt", "horse battery"});
    ASSERT_EQ(hash.status, 0) << hash.err;
    // The file starts with a comment line, which the agent has to skip. Mode 0640 is among those
    // it accepts.
    write_file(m.dir.file("users"), "# scrapers\nprom:" + hash.out + "\n", 0640);
    std::string err;
    ASSERT_TRUE(m.start("[metrics]\nlisten = \"127.0.0.1:0\"\nbasic_auth_file = \"users\"\n", err)) << err;
    // The order counts: the second case repeats a login that has just succeeded, and the wrong
    // password comes after it, so a remembered login must not let another password in.
    struct auth_case {
        const char *what, *user_password;
        int status;
    } cases[] = {
        {"the right password", "prom:horse battery", 200},
        {"the same again (remembered)", "prom:horse battery", 200},
        {"a wrong password", "prom:horse batterz", 401},
        {"an unknown user", "other:horse battery", 401},
        {"no colon", "promhorse battery", 401},
    };
    for (const auth_case &c : cases) {
        SCOPED_TRACE(c.what);
        // -A keeps the base64 on one line, so it can go into the header as it is.
        rig::result b64 = rig::run({"openssl", "base64", "-A"}, {}, c.user_password);
        mt::http_answer r = mt::http_request(m.port, "/metrics", {"Authorization: Basic " + b64.out});
        EXPECT_EQ(r.status, c.status);
    }
    EXPECT_EQ(mt::http_request(m.port, "/metrics").status, 401);
}

TEST(MetricsEndpointTest, RefusesUnsafeOrWrongSettings) {
    rig::temp_dir dir("rv-metrics-cfg");
    write_file(dir.file("open-token"), "tok\n", 0644);
    write_file(dir.file("token"), "tok\n", 0600);
    write_file(dir.file("clear-users"), "prom:plain-password\n", 0600);
    // says is a part of the error message expected on stderr. It ties each refusal to its own
    // reason, so a case cannot pass because the agent failed over something else.
    struct setting_case {
        const char *what, *metrics, *says;
    } cases[] = {
        {"another address without credentials", "listen = \"0.0.0.0:0\"", "is not a loopback address"},
        {"a token file others may read", "listen = \"127.0.0.1:0\"\nbearer_token_file = \"open-token\"",
         "chmod 600 or 640"},
        {"a password in the clear", "listen = \"127.0.0.1:0\"\nbasic_auth_file = \"clear-users\"", "crypt(3)"},
        {"a missing token file", "listen = \"127.0.0.1:0\"\nbearer_token_file = \"nowhere\"", "cannot open"},
        {"both kinds of credentials", "listen = \"127.0.0.1:0\"\nbearer_token_file = \"token\"\n"
                                      "basic_auth_file = \"clear-users\"", "not both"},
        {"a certificate without its key", "listen = \"127.0.0.1:0\"\ntls_cert_file = \"c.pem\"", "go together"},
        {"not an address", "listen = \"metrics.example:80\"", "metrics.listen"},
        {"no port", "listen = \"127.0.0.1\"", "metrics.listen"},
        {"a path without its slash", "listen = \"127.0.0.1:0\"\npath = \"metrics\"", "metrics.path"},
        {"no connections at all", "listen = \"127.0.0.1:0\"\nmax_connections = 0", "at least 1"},
    };
    for (const setting_case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir.file("agent.toml"), std::string("[metrics]\n") + c.metrics + "\n");
        // Run in the foreground with a time limit, since an agent that accepted the settings would
        // go on serving instead of exiting.
        rig::result r = rig::run({rig::rvagent_path(), "--config", dir.file("agent.toml"), "--socket",
                                  dir.file("agent.sock"), "--state-dir", "-"},
                                 {}, "", std::chrono::seconds(20));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("serving on"), std::string::npos) << "it never served";
    }
}

TEST(MetricsEndpointTest, HttpsWithAToken) {
    if (!have("openssl") || !have("curl"))
        GTEST_SKIP() << "openssl and curl are needed for the certificate and the https client (scripts/setup.sh)";
    metrics_agent m;
    rig::result cert = rig::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                 "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                 "subjectAltName=IP:127.0.0.1", "-keyout", m.dir.file("key.pem"), "-out",
                                 m.dir.file("cert.pem")});
    ASSERT_EQ(cert.status, 0) << cert.err;
    chmod(m.dir.file("key.pem").c_str(), 0600);
    write_file(m.dir.file("token"), "tls-token\n", 0600);
    std::string err;
    ASSERT_TRUE(m.start("[metrics]\nlisten = \"127.0.0.1:0\"\ntls_cert_file = \"cert.pem\"\n"
                        "tls_key_file = \"key.pem\"\nbearer_token_file = \"token\"\n", err))
        << err;
    EXPECT_NE(rig::read_text(m.a.log).find("metrics on https://127.0.0.1:"), std::string::npos);
    std::string url = "https://127.0.0.1:" + std::to_string(m.port) + "/metrics";
    // -w adds a newline and the status code after the body, so the last three characters of the
    // output are the status.
    rig::result ok = rig::run({"curl", "-sS", "--cacert", m.dir.file("cert.pem"), "-H",
                               "Authorization: Bearer tls-token", "-w", "\n%{http_code}", url});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("runview_host_memory_total_bytes"), std::string::npos);
    EXPECT_EQ(ok.out.substr(ok.out.size() - 3), "200");
    // The body is thrown away here, which leaves the status code as the only output.
    rig::result no_token = rig::run({"curl", "-sS", "--cacert", m.dir.file("cert.pem"), "-o", "/dev/null",
                                     "-w", "%{http_code}", url});
    EXPECT_EQ(no_token.out, "401");
    // Status 0 means that no HTTP answer came back. The 3 s limit keeps the test from waiting long
    // for one.
    EXPECT_EQ(mt::http_request(m.port, "/metrics", {"Authorization: Bearer tls-token"}, "GET", 3s).status, 0)
        << "no plain http on the https port";
}

// Connections that never finish their request: the agent's socket answers meanwhile, the
// endpoint closes them after timeout_s and serves again.
TEST(MetricsEndpointTest, SlowClientsHoldUpNothing) {
    metrics_agent m;
    std::string err;
    // The test opens 12 connections against a limit of 4, so the idle clients alone are more than
    // the endpoint will hold at once.
    ASSERT_TRUE(m.start("[metrics]\nlisten = \"127.0.0.1:0\"\nmax_connections = 4\ntimeout_s = 2\n", err)) << err;
    std::vector<int> idle;
    for (int i = 0; i < 12; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(m.port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        // The endpoint may already have closed a connection above its limit. MSG_NOSIGNAL keeps
        // the send from raising SIGPIPE then.
        send(fd, "GET /metr", 9, MSG_NOSIGNAL); // and nothing more
        idle.push_back(fd);
    }
    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(rig::agent_answers(m.a.socket)) << "the agent's socket is not held up";
    // Shorter than the 2 s timeout, so the ping cannot have passed merely because the idle
    // connections had been dropped by then.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    // The endpoint sheds them and serves a scrape again.
    EXPECT_TRUE(rig::wait_until([&] { return mt::http_request(m.port, "/metrics", {}, "GET", 1s).status == 200; }));
    int closed = 0;
    for (int fd : idle) {
        pollfd p{fd, POLLIN, 0};
        char c;
        // recv() gives 0 after an orderly close and a negative value after a reset, and both count
        // as closed. poll() has to report the socket first, so one that is still open and silent
        // for 5 s is not counted.
        if (poll(&p, 1, 5000) > 0 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ++closed;
        close(fd);
    }
    EXPECT_EQ(closed, 12) << "every half-sent request was closed by the endpoint";
}

} // namespace
