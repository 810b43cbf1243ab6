// The HTTP endpoint, on libmicrohttpd: one thread of its own polling every connection without
// blocking (epoll), fed by the door of admission.h (the caps, the header deadline, the oldest
// waiting connection evicted for a new one), and an idle timeout, so that no client, however
// slow or many, holds up a scrape or any other work of the agent. GET of the path only, checked
// credentials where configured, HTTPS when configured.
#include "metrics_impl.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>
#include <vector>

namespace rva {
namespace {

// Serves the agent's metrics over HTTP or HTTPS from a libmicrohttpd daemon whose lifetime is tied
// to a metrics_server object. Starting checks the address and credentials, loads the TLS files,
// starts the poller and then the daemon, and only then publishes the object in a.metrics. Each
// request passes the method, path and credential checks before a scrape is rendered. Stopping
// takes the daemon down before the poller and the object it uses. The agent-level entry points
// hold start_m, so a start and a stop cannot overlap.
constexpr auto REFUSAL_LOG_EVERY = std::chrono::seconds(60);

MHD_Result reply(MHD_Connection *c, unsigned status, const char *type, const std::string &body,
                 const char *header = nullptr, const char *value = nullptr) {
    // The library must copy the body, because it may send it after this function has returned and
    // the caller's string is gone.
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (header != nullptr) MHD_add_response_header(r, header, value);
    MHD_Result ok = MHD_queue_response(c, status, r);
    // This drops only the reference held here; a queued response keeps its own until it has been
    // sent.
    MHD_destroy_response(r);
    return ok;
}

// Gives the numeric address, or "?" when the library reports none or the family is neither IPv4
// nor IPv6.
std::string peer_text(MHD_Connection *c) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char host[INET6_ADDRSTRLEN] = "?";
    if (info != nullptr && info->client_addr != nullptr) {
        const sockaddr *sa = info->client_addr;
        if (sa->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, host, sizeof host);
        else if (sa->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, host, sizeof host);
    }
    return host;
}

// A refused scrape is logged, but not more than once a minute: a client could ask all day.
void log_refusal(metrics_server &m, MHD_Connection *c) {
    std::lock_guard<std::mutex> lock(m.log_m);
    steady::time_point now = steady::now();
    if (m.last_refusal_log != steady::time_point{} && now - m.last_refusal_log < REFUSAL_LOG_EVERY) return;
    m.last_refusal_log = now;
    log_line(*m.a, "refused: metrics request from %s without valid credentials", peer_text(c).c_str());
    emit_refusal(m.a->ev, {"address", peer_text(c)}, "metrics request without valid credentials");
}

MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method,
                      const char *, const char *, size_t *, void **) {
    metrics_server &m = *static_cast<metrics_server *>(cls);
    admission_request_began(m.door, c);
    try {
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
            return reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "only GET and HEAD\n",
                         MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        if (url == nullptr || m.cfg.path != url)
            return reply(c, MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8",
                         "no such page; the metrics are at " + m.cfg.path + "\n");
        const char *auth = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
        if (check_authorization(m.cred, auth) != AUTH_OK) {
            log_refusal(m, c);
            return reply(c, MHD_HTTP_UNAUTHORIZED, "text/plain; charset=utf-8", "unauthorized\n",
                         MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                         m.cred.bearer_token.empty() ? "Basic realm=\"rvagent metrics\"" : "Bearer");
        }
        bool om = wants_openmetrics(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT));
        std::string body = render_scrape(*m.a, &m, om);
        return reply(c, MHD_HTTP_OK, om ? OPENMETRICS_CONTENT_TYPE : TEXT_CONTENT_TYPE, body);
    } catch (const std::bad_alloc &) {
        return MHD_NO; // the connection is closed; the scraper sees the scrape fail
    }
}

// Passes the library's own messages to the agent's log. Text beyond 399 characters is cut, and
// trailing line ends are removed before log_line gets it.
void on_log(void *cls, const char *format, va_list ap) {
    char text[400];
    std::vsnprintf(text, sizeof text, format, ap);
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
    log_line(*static_cast<metrics_server *>(cls)->a, "metrics: %s", text);
}

void on_connection(void *cls, MHD_Connection *c, void **, MHD_ConnectionNotificationCode what) {
    admission &door = static_cast<metrics_server *>(cls)->door;
    if (what == MHD_CONNECTION_NOTIFY_STARTED) admission_opened(door, c);
    else admission_closed(door, c);
}

void on_completed(void *cls, MHD_Connection *c, void **, MHD_RequestTerminationCode) {
    admission_request_ended(static_cast<metrics_server *>(cls)->door, c);
}

// explicit_bzero is used because a plain memset just before the memory is freed may be optimised
// away. Call this only when no daemon is running on m, since requests read the credentials.
void forget_secrets(metrics_server &m) {
    explicit_bzero(m.tls_key.data(), m.tls_key.size());
    explicit_bzero(m.cred.bearer_token.data(), m.cred.bearer_token.size());
    explicit_bzero(m.cred.last_good.data(), m.cred.last_good.size());
}

bool start_daemon(metrics_server &m, const sockaddr_storage &addr, socklen_t len, std::string &err) {
    admission &door = m.door;
    door.max_total = m.cfg.max_connections;
    door.max_per_address = m.cfg.max_connections > 1 ? m.cfg.max_connections / 2 : 1;
    door.max_waiting = m.cfg.max_connections * 16 < 1024 ? m.cfg.max_connections * 16 : 1024;
    door.peek = m.tls_cert.empty();
    door.header_timeout = std::chrono::seconds(m.cfg.header_timeout_s);
    door.idle_timeout = std::chrono::seconds(m.cfg.timeout_s);
    if (!admission_listen(door, addr, len, err)) {
        err += " (" + m.cfg.listen + ": in use, or not an address of this host?)";
        return false;
    }
    // The door accepts; the daemon serves what it hands over.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG |
                     MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC;
    if (addr.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    if (!m.tls_cert.empty()) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            err = "metrics: this libmicrohttpd has no TLS";
            return false;
        }
        flags |= MHD_USE_TLS;
    }
    // Room for the connections the door shut that the daemon has not yet closed.
    unsigned daemon_limit = m.cfg.max_connections * 2 + 8;
    std::vector<MHD_OptionItem> opts = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(on_log), &m}, // first, or it warns
        {MHD_OPTION_CONNECTION_LIMIT, daemon_limit, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, m.cfg.timeout_s, nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(on_connection), &m},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(on_completed), &m},
    };
    if (!m.tls_cert.empty()) {
        opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(m.tls_cert.c_str())});
        opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(m.tls_key.c_str())});
    }
    opts.push_back({MHD_OPTION_END, 0, nullptr});
    m.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, on_request, &m, MHD_OPTION_ARRAY, opts.data(),
                                MHD_OPTION_END);
    if (m.daemon == nullptr) {
        err = "metrics: cannot start the HTTP server on " + m.cfg.listen;
        admission_stop(door);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    if (getsockname(door.listen_fd, reinterpret_cast<sockaddr *>(&bound), &bound_len) == 0)
        m.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                                   : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    door.daemon = m.daemon;
    admission_start(door);
    return true;
}

} // namespace

bool metrics_start(agent &a, const std::string &version, const std::string &revision, std::string &err) {
    const metrics_config &cfg = a.cfg.metrics;
    if (cfg.listen.empty() || a.metrics != nullptr) return true;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!parse_listen_address(cfg.listen, addr, len)) {
        err = "metrics.listen: expected address:port or [address]:port, not \"" + cfg.listen + "\"";
        return false;
    }
    auto m = std::make_unique<metrics_server>();
    m->a = &a;
    m->cfg = cfg;
    m->version = version;
    m->revision = revision;
    if (!load_credentials(cfg, m->cred, err)) return false;
    // Anywhere but loopback, the figures of the host go only to a scraper that proves itself.
    if (!is_loopback(addr) && !credentials_needed(m->cred)) {
        err = "metrics.listen: " + cfg.listen + " is not a loopback address: set bearer_token_file or "
              "basic_auth_file";
        forget_secrets(*m);
        return false;
    }
    if (!cfg.tls_cert_file.empty()) {
        if (!read_secret_file(cfg.tls_key_file, m->tls_key, err)) {
            forget_secrets(*m);
            return false;
        }
        int fd = open(cfg.tls_cert_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            err = "cannot open " + cfg.tls_cert_file + ": " + std::strerror(errno);
            forget_secrets(*m);
            return false;
        }
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 && m->tls_cert.size() < (1u << 20);)
            m->tls_cert.append(buf, static_cast<size_t>(n));
        close(fd);
    } else if (!is_loopback(addr)) {
        log_line(a, "metrics on %s without TLS: the credentials travel in the clear", cfg.listen.c_str());
    }
    poller_start(m->poller, a); // before the first scrape can come
    if (!start_daemon(*m, addr, len, err)) {
        poller_stop(m->poller);
        forget_secrets(*m);
        return false;
    }
    char host[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&addr)->sin6_addr, host, sizeof host);
    else
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&addr)->sin_addr, host, sizeof host);
    log_line(a, addr.ss_family == AF_INET6 ? "metrics on %s://[%s]:%u%s" : "metrics on %s://%s:%u%s",
             m->tls_cert.empty() ? "http" : "https", host, static_cast<unsigned>(m->port), cfg.path.c_str());
    a.metrics = m.release();
    a.metrics_stopper = metrics_stop;
    return true;
}

void metrics_stop(agent &a) {
    metrics_server *m = a.metrics;
    if (m == nullptr) return;
    // The door first, then the daemon: once it has stopped, no scrape reads the poller or the agent.
    admission_stop(m->door);
    MHD_stop_daemon(m->daemon);
    poller_stop(m->poller);
    forget_secrets(*m);
    a.metrics = nullptr;
    delete m;
}

uint16_t metrics_port(const agent &a) { return a.metrics != nullptr ? a.metrics->port : 0; }

// The agent's entry points of the endpoint (rvagent/agent.h), here with it: a program that
// never calls them links no HTTP server.
bool agent_metrics_start(agent *a, const std::string &version, const std::string &revision,
                         std::string &err) {
    // A null or embedded agent serves no metrics, and that counts as success.
    if (a == nullptr || a->embedded) return true;
    // Makes the test for a running endpoint and the setting of a.metrics one step, so two callers
    // cannot both start a daemon.
    std::lock_guard<std::mutex> lock(a->start_m);
    return metrics_start(*a, version, revision, err);
}

void agent_metrics_stop(agent *a) {
    if (a == nullptr) return;
    std::lock_guard<std::mutex> lock(a->start_m);
    metrics_stop(*a);
}

uint16_t agent_metrics_port(const agent *a) { return a != nullptr ? metrics_port(*a) : 0; }

} // namespace rva
