// rvagent: the node agent daemon. Runs in the foreground, logs on standard error, and stops
// cleanly on SIGTERM or SIGINT.
#include <malloc.h>
#include <rvagent/agent.h>
#ifdef RVAGENT_HAVE_CHASSIS
#include <rvchassis/chassis.h>
#include <rvchassis_attach.h>
#endif
// Under systemd (Type=notify) the unit is started once the socket listens.
#ifdef RVAGENT_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif
#include <runview_version.h>

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

void install_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, nullptr);
}

#ifdef RVAGENT_HAVE_CHASSIS
void keygen_usage(FILE *to) {
    std::fprintf(to,
                 "usage: rvagent keygen [--force] BASE\n"
                 "       rvagent keygen [--force] --public FILE --secret FILE\n"
                 "Makes a CURVE key pair for the chassis: the public key in BASE.pub (give it to\n"
                 "the peers' configurations), the secret key in BASE.key, readable by its owner\n"
                 "only. --force replaces existing files.\n");
}

// `rvagent keygen ...`, argv[0] being "keygen": writes a key pair. The exit status: 0, 1 when
// the pair could not be written, 2 for a wrong command line.
int keygen_main(int argc, char **argv) {
    bool force = false;
    std::string base, pub, sec;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--force" || a == "-f") {
            force = true;
        } else if ((a == "--public" || a == "--secret") && i + 1 < argc) {
            (a == "--public" ? pub : sec) = argv[++i];
        } else if (a == "--help" || a == "-h") {
            keygen_usage(stdout);
            return 0;
        } else if (!a.empty() && a[0] != '-' && base.empty()) {
            base = a;
        } else {
            keygen_usage(stderr);
            return 2;
        }
    }
    if (!base.empty() && (!pub.empty() || !sec.empty())) {
        keygen_usage(stderr);
        return 2;
    }
    if (!base.empty()) {
        pub = base + ".pub";
        sec = base + ".key";
    }
    if (pub.empty() || sec.empty()) {
        keygen_usage(stderr);
        return 2;
    }
    std::string key, err;
    if (!rvc::keygen_write(pub, sec, force, key, err)) {
        std::fprintf(stderr, "rvagent keygen: %s\n", err.c_str());
        return 1;
    }
    std::printf("public key %s\nwrote %s (public) and %s (secret, mode 0600)\n", key.c_str(),
                pub.c_str(), sec.c_str());
    return 0;
}
#endif

void tell_ready(const std::string &socket_path, void *) {
#ifdef RVAGENT_HAVE_SYSTEMD
    sd_notifyf(0, "READY=1\nSTATUS=serving on %s", socket_path.c_str());
#else
    (void)socket_path;
#endif
}

void tell_stopping() {
#ifdef RVAGENT_HAVE_SYSTEMD
    sd_notify(0, "STOPPING=1");
#endif
}

} // namespace

int main(int argc, char **argv) {
    // Each thread that allocates would otherwise get an arena of its own (up to 8 a core), and
    // the listings' rows, made on the readers and freed on the connections' threads, would leave
    // memory spread over all of them: two arenas hold what the agent needs.
    mallopt(M_ARENA_MAX, 2);
    // A listing's rows are one block of some MiB: a fixed threshold keeps such blocks mapped on
    // their own, so that they go back to the system when freed (the threshold would otherwise
    // grow past them after the first was freed, and the freed rows stay in the heap).
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#ifdef RVAGENT_HAVE_CHASSIS
    if (argc >= 2 && std::string(argv[1]) == "keygen") return keygen_main(argc - 1, argv + 1);
#endif
    CLI::App app{"rvagent: the runview node agent"};
    std::string socket_path, config_path, state_dir;
    bool foreground = true;
    app.add_option("--socket", socket_path, "Unix socket to serve (default: from the configuration, "
                                             "else /run/runview/rvagent.sock for root)");
    app.add_option("--config", config_path, "TOML configuration file (default: none, every setting "
                                             "at its default)");
    app.add_option("--state-dir", state_dir, "where the exit log, its files and the CPU history "
                                              "are kept (\"-\": nothing on disk)");
    app.add_flag("--foreground", foreground, "stay in the foreground (the default)");
    app.set_version_flag("--version", std::string("rvagent ") + RUNVIEW_VERSION_TEXT);
#ifdef RVAGENT_HAVE_CHASSIS
    app.footer("Subcommands:\n  keygen    make a CURVE key pair for the chassis (rvagent keygen --help)");
#endif
    CLI11_PARSE(app, argc, argv);

    std::string err;
    rva::agent *a = rva::agent_create(config_path, err);
    if (a == nullptr) {
        std::fprintf(stderr, "rvagent: %s\n", err.c_str());
        return 1;
    }
    if (!state_dir.empty()) rva::agent_set_state_dir(a, state_dir);
    install_handlers();
    // The socket first: a second agent with this configuration stops here, before it starts any
    // service (and the state directory's lock stops one on another socket).
    if (!rva::agent_listen(a, socket_path, err) || !rva::agent_start(a, err) || !rva::agent_events_start(a, err)) {
        std::fprintf(stderr, "rvagent: cannot start: %s\n", err.c_str());
        rva::agent_destroy(a);
        return 1;
    }
#ifdef RVAGENT_HAVE_CHASSIS
    rvc::attachment *chassis = rvc::chassis_attach(a, config_path, err);
    if (chassis == nullptr) {
        std::fprintf(stderr, "rvagent: chassis: %s\n", err.c_str());
        rva::agent_destroy(a);
        return 1;
    }
#endif
    if (!rva::agent_metrics_start(a, RUNVIEW_VERSION, RUNVIEW_REVISION, err)) {
        std::fprintf(stderr, "rvagent: cannot start: %s\n", err.c_str());
#ifdef RVAGENT_HAVE_CHASSIS
        rvc::chassis_detach(a, chassis);
#endif
        rva::agent_destroy(a);
        return 1;
    }
    std::fprintf(stderr, "rvagent: started (pid %d)\n", static_cast<int>(getpid()));
    int rc = rva::agent_serve(a, socket_path, &stop_requested, tell_ready, nullptr);
    tell_stopping();
    // No scrape asks the chassis for figures once it is gone.
    rva::agent_metrics_stop(a);
#ifdef RVAGENT_HAVE_CHASSIS
    rvc::chassis_detach(a, chassis);
#endif
    rva::agent_destroy(a);
    std::fprintf(stderr, "rvagent: stopped\n");
    return rc;
}
