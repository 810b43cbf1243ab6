// The shell's and the agent's own commands against a real rvagent with managed services: show
// services after a kill, start/stop/restart by root and by a user outside the admin group, show
// agent for rvagent and for the agent inside rvsh, each as text and as JSON; the names of the
// services in tab completion, rvsh's and bash's.
#include "process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <fstream>

namespace {

using nlohmann::json;

// The refusal the shell prints after the command's output.
constexpr char REFUSAL[] = "% refused by the agent: request not permitted for this user (starting, stopping and "
                           "restarting a service take root, the agent's own user or its admin group)";

// Each test gets its own rvagent, with its config and socket under a fresh temporary directory,
// and drives it by running rvsh once per command line. What a command did is judged twice: by its
// own output, and by reading the service table again through service().
class Services : public testing::Test {
protected:
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so no test gets as far
    // as using an agent that was not started.
    void SetUp() override {
#ifndef RVSH_HAVE_AGENT
        GTEST_SKIP() << "the agent library is not built";
#endif
        if (rig::rvagent_path().empty()) GTEST_SKIP() << "rvagent is not built";
        start_agent("");
    }
    // Apart from SetUp so that a test can stop the agent and start it again with further
    // [[service]] tables. A failed ASSERT in here leaves only this function; called from SetUp it
    // also keeps the test body from running.
    void start_agent(const std::string &more_services) {
        agent = rig::agent_in(dir.path);
        // Without root the test's own group is the admin group, so that it may control them.
        std::string admin = ::geteuid() == 0 ? "" : "admin_group = \"" + own_group() + "\"\n";
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // whole config is on disk before the agent starts.
        std::ofstream(agent.config)
            << "[agent]\n" << admin << "\n"
            << "[[service]]\nname = \"svc-sleeper\"\ncommand = [\"sleep\", \"600\"]\nrestart = \"always\"\n"
               "restart_delay_ms = 100\n\n"
            << "[[service]]\nname = \"svc-exit3\"\ncommand = \"exit 3\"\nrestart = \"never\"\n\n"
            << more_services;
        std::string err;
        ASSERT_TRUE(rig::start_agent(agent, err)) << err;
        // Waits until svc-exit3 has run and ended, so tests begin from a settled table. While no
        // row can be read, service() gives an empty object, whose "state" is null and differs from
        // "failed", and the polling goes on.
        ASSERT_TRUE(shtest::eventually([&] { return service("svc-exit3")["state"] == "failed"; }));
    }
    // Runs after a skipped or failed SetUp as well, so the agent handed over here may never have
    // been started.
    void TearDown() override { rig::stop_agent(agent); }

    static std::string own_group() {
        // id ends its line with a newline, which would otherwise land inside the quoted
        // admin_group value and break the config.
        shtest::result r = shtest::run({"id", "-gn"});
        return r.out.substr(0, r.out.find('\n'));
    }

    // The argument vector for one non-interactive rvsh. It is kept apart from running it so that
    // as_nobody can put setpriv in front of the same command.
    std::vector<std::string> rvsh(const std::string &line) {
        return {shtest::rvsh_path(), "--library", shtest::real_library(), "--socket", agent.socket, "-c", line};
    }
    shtest::result sh(const std::string &line) { return shtest::run(rvsh(line)); }
    // The same as user nobody, outside the admin group.
    shtest::result as_nobody(const std::string &line) {
        // Clearing the supplementary groups matters as much as changing the uid: groups inherited
        // from root's session could otherwise count towards the admin group. 65534 is also the uid
        // looked for in the agent's log.
        std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        for (const std::string &a : rvsh(line)) argv.push_back(a);
        return shtest::run(argv);
    }

    // The row of show services | json, checked to be a valid document on the way.
    json service(const std::string &name) {
        shtest::result r = sh("show services | json");
        // With the last argument false a parse error gives a discarded value instead of an
        // exception, so a caller that polls simply tries again.
        json doc = json::parse(r.out, nullptr, false);
        if (doc.is_discarded() || !doc.contains("services")) return json::object();
        for (const json &row : doc["services"]) {
            // row is const, so this lookup adds nothing: each row must already hold "service".
            if (row["service"] == name) return row;
        }
        return json::object();
    }

    // python3's own parser agrees that the text is one JSON document.
    static void expect_valid_json(const std::string &text) {
        // Without python3 the check is left out rather than failed.
        if (std::system("command -v python3 >/dev/null 2>&1") != 0) return;
        shtest::result r = shtest::run({"python3", "-m", "json.tool"}, {}, text);
        EXPECT_EQ(r.status, 0) << text << r.err;
    }

    // The agent's threads: one more while a shell is connected.
    size_t agent_threads() {
        std::error_code ec;
        size_t n = 0;
        // Linux keeps one directory per thread under /proc/<pid>/task, so the number of entries is
        // the number of threads.
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(agent.pid) + "/task", ec);
             !ec && it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    }

    // Declared before agent, so it is destroyed after it.
    shtest::temp_dir dir{"rvsh-services"};
    rig::agent_process agent;
};

TEST_F(Services, AKilledServiceShowsItsSignalAndItsRestart) {
    json before = service("svc-sleeper");
    ASSERT_EQ(before["state"], "running") << before;
    EXPECT_TRUE(before["last_exit"].is_null()) << before;
    int pid = before["pid"].get<int>();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    json after;
    ASSERT_TRUE(shtest::eventually([&] {
        after = service("svc-sleeper");
        return after["state"] == "running" && after["pid"] != pid;
    })) << after;
    EXPECT_EQ(after["start_cnt"], before["start_cnt"].get<int>() + 1);
    EXPECT_EQ(after["last_exit"], "signal 9 (SIGKILL)");
    // Local time with its zone, so that a script elsewhere reads the same instant.
    std::string at = after["last_exit_at"].get<std::string>();
    const std::string shape = "dddd-dd-dd dd:dd:dd +dddd"; // d a digit, + either sign
    bool shaped = at.size() == shape.size();
    for (size_t i = 0; shaped && i < at.size(); ++i) {
        if (shape[i] == 'd') shaped = std::isdigit(static_cast<unsigned char>(at[i])) != 0;
        else if (shape[i] == '+') shaped = at[i] == '+' || at[i] == '-';
        else shaped = at[i] == shape[i];
    }
    EXPECT_TRUE(shaped) << at;
    EXPECT_TRUE(after["uptime_s"].is_number());
    EXPECT_EQ(after["restart"], "always");
    EXPECT_EQ(after["vdc"], 1);

    shtest::result text = sh("show services");
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("signal 9 (SIGKILL)"), std::string::npos) << text.out;
    shtest::result exited = sh("show services | include svc-exit3");
    EXPECT_NE(exited.out.find("failed"), std::string::npos) << exited.out;
    EXPECT_NE(exited.out.find("status 3"), std::string::npos) << exited.out;
    EXPECT_EQ(shtest::lines(exited.out).size(), 1u) << exited.out;
    expect_valid_json(sh("show services | json").out);
}

TEST_F(Services, ControlIsRefusedToAUserOutsideTheAdminGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run rvsh as another user";
    json before = service("svc-sleeper");
    // Every line here would change something if it were let through: svc-sleeper is running, and
    // svc-exit3 is down.
    for (const char *line : {"restart service svc-sleeper", "stop service svc-sleeper", "start service svc-exit3",
                             "restart service svc-sleeper | json"}) {
        SCOPED_TRACE(line);
        shtest::result r = as_nobody(line);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(REFUSAL), std::string::npos) << r.err;
        if (std::string(line).find("json") != std::string::npos) {
            // The refusal goes to stderr, so a program reading stdout still gets a JSON document,
            // an empty one.
            EXPECT_EQ(r.out, "{}\n");
            expect_valid_json(r.out);
        }
    }
    // Reading is still everyone's.
    EXPECT_EQ(as_nobody("show services").status, 0);
    // Read after all four attempts: the same pid and start count show that none of them took
    // effect.
    json after = service("svc-sleeper");
    EXPECT_EQ(after["pid"], before["pid"]);
    EXPECT_EQ(after["start_cnt"], before["start_cnt"]);
    EXPECT_NE(rig::read_text(agent.log).find("refused: restart of service svc-sleeper by uid 65534"), std::string::npos);
}

TEST_F(Services, AnUnknownNameIsNoSuchServiceForAnyone) {
    std::vector<std::function<shtest::result(const std::string &)>> callers = {
        [&](const std::string &l) { return sh(l); }};
    if (::geteuid() == 0) callers.push_back([&](const std::string &l) { return as_nobody(l); });
    for (auto &run : callers) {
        for (const char *line : {"start service nosuch", "stop service nosuch", "restart service nosuch"}) {
            SCOPED_TRACE(line);
            shtest::result r = run(line);
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.out.find("% no service named \"nosuch\" (services: "), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find("not permitted"), std::string::npos) << r.err;
        }
    }
}

// An agent a user started for themselves, without an admin group: that user controls its
// services and clears its exit log (another user's shell does not even trust its socket).
TEST_F(Services, TheAgentsOwnUserControlsItsServices) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run an agent as another user";
    rig::user u;
    std::string why;
    if (!rig::test_user("rvtest1", u, why)) GTEST_SKIP() << why;
    shtest::temp_dir own{"rvsh-own-agent"};
    std::string home = own.path + "/agent";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), u.uid, u.gid), 0);
    rig::agent_process theirs = rig::agent_in(home);
    theirs.log = own.path + "/agent.log";
    std::ofstream(theirs.config) << "[[service]]\nname = \"svc-own\"\ncommand = [\"sleep\", \"600\"]\n";
    ASSERT_EQ(::chown(theirs.config.c_str(), u.uid, u.gid), 0);
    std::string as_user = "--reuid=" + std::to_string(u.uid), group = "--regid=" + std::to_string(u.gid);
    theirs.wrapper = {"setpriv", as_user, group, "--clear-groups"};
    std::string err;
    ASSERT_TRUE(rig::start_agent(theirs, err)) << err;
    auto run_as_user = [&](const std::string &line) {
        return shtest::run({"setpriv", as_user, group, "--clear-groups", shtest::rvsh_path(), "--library",
                            shtest::real_library(), "--socket", theirs.socket, "-c", line});
    };
    struct control_case {
        const char *line;
        int status;
        const char *says; // in the output or on standard error
    } cases[] = {
        {"restart service svc-own", 0, "restarted"},
        {"stop service svc-own", 0, "stopped"},
        {"start service svc-own", 0, "started"},
        {"clear processes log all", 0, ""},
        {"start service nosuch", 1, "% no service named \"nosuch\" (services: svc-own)"},
    };
    for (const control_case &c : cases) {
        SCOPED_TRACE(c.line);
        shtest::result r = run_as_user(c.line);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    }
    rig::stop_agent(theirs);
}

TEST_F(Services, RestartGivesANewPidThatOutlivesTheShellAndCountsTheStart) {
    json before = service("svc-sleeper");
    // The baseline for the wait further down, taken before the restart adds connections of its
    // own.
    size_t threads = agent_threads();
    shtest::result r = sh("restart service svc-sleeper");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    json after = service("svc-sleeper");
    int old_pid = before["pid"].get<int>(), new_pid = after["pid"].get<int>();
    EXPECT_NE(new_pid, old_pid);
    EXPECT_EQ(after["start_cnt"], before["start_cnt"].get<int>() + 1);
    // The whole output is compared, with pids and count taken from the table. For pids 100 and 120
    // and a second start it reads "pid 100 -> 120, start count 2".
    EXPECT_EQ(r.out, "Service svc-sleeper restarted: pid " + std::to_string(old_pid) + " -> " + std::to_string(new_pid) +
                         ", start count " + std::to_string(after["start_cnt"].get<int>()) + "\n");
    // The suffix ", by request" sets an operator's stop apart from a signal that came from
    // elsewhere, such as the SIGKILL in the test above.
    EXPECT_EQ(after["last_exit"], "signal 15 (SIGTERM), by request");
    // The shells' connections are gone (their threads too): the service still runs.
    ASSERT_TRUE(shtest::eventually([&] { return agent_threads() <= threads; }));
    // Signal 0 delivers nothing; the call only reports whether the process exists.
    EXPECT_EQ(::kill(new_pid, 0), 0);
    EXPECT_EQ(service("svc-sleeper")["pid"], new_pid);
    // An operator's restart is no exit-log entry.
    EXPECT_EQ(sh("show processes log").out.find("svc-sleeper"), std::string::npos);

    shtest::result j = sh("restart service svc-sleeper | json");
    ASSERT_EQ(j.status, 0) << j.err;
    expect_valid_json(j.out);
    json row = json::parse(j.out)["service_control"][0];
    EXPECT_EQ(row["result"], "restarted");
    // This is the second restart, so its old pid is the new pid of the first one, and the count
    // goes up once more.
    EXPECT_EQ(row["old_pid"], new_pid);
    EXPECT_EQ(row["start_cnt"], after["start_cnt"].get<int>() + 1);
    EXPECT_EQ(row["pid"], service("svc-sleeper")["pid"]);
}

TEST_F(Services, AStoppedServiceStaysDownUntilStarted) {
    // The steps run in order and each relies on the state left by those before it. A null state
    // skips the check, as for the step that acts on svc-exit3.
    struct step {
        const char *line;
        int status;
        const char *says;  // in the output
        const char *state; // of the service after it
    } steps[] = {
        {"start service svc-sleeper", 0, "Service svc-sleeper is already running: pid ", "running"},
        {"stop service svc-sleeper", 0, "Service svc-sleeper stopped: pid ", "stopped"},
        {"stop service svc-sleeper", 0, "Service svc-sleeper is not running (stopped)", "stopped"},
        {"restart service svc-exit3", 0, "Service svc-exit3 started (it was failed): pid ", nullptr},
        {"start service svc-sleeper", 0, "Service svc-sleeper started (it was stopped): pid ", "running"},
        {"stop service nosuch", 1, "% no service named \"nosuch\" (services: svc-sleeper, svc-exit3)",
         "running"},
    };
    // Counts are compared with this value. Of the steps only the start after the stop adds one for
    // svc-sleeper: from 1, the loop ends at 2 and the JSON start below makes it 3.
    int starts = service("svc-sleeper")["start_cnt"].get<int>();
    for (const step &s : steps) {
        SCOPED_TRACE(s.line);
        shtest::result r = sh(s.line);
        EXPECT_EQ(r.status, s.status) << r.out << r.err;
        // An unknown name is reported on stdout, unlike a refusal, which goes to stderr.
        EXPECT_NE(r.out.find(s.says), std::string::npos) << r.out << r.err;
        if (s.state != nullptr) {
            // Read once, without polling: the new state has to be in the table by the time the
            // command returns.
            EXPECT_EQ(service("svc-sleeper")["state"], s.state);
        }
    }
    // Stopped, it was not started again by its policy ("always"): one start more, the operator's.
    json now = service("svc-sleeper");
    EXPECT_EQ(now["start_cnt"], starts + 1);
    EXPECT_EQ(now["last_exit"], "signal 15 (SIGTERM), by request");

    shtest::result stop = sh("stop service svc-sleeper | json");
    expect_valid_json(stop.out);
    json row = json::parse(stop.out)["service_control"][0];
    EXPECT_EQ(row["result"], "stopped");
    EXPECT_EQ(row["old_pid"], now["pid"]);
    // The reply to the stop gives the bare signal; ", by request" belongs to last_exit in the
    // table.
    EXPECT_EQ(row["exit"], "signal 15 (SIGTERM)");
    shtest::result start = sh("start service svc-sleeper | json");
    expect_valid_json(start.out);
    row = json::parse(start.out)["service_control"][0];
    EXPECT_EQ(row["result"], "started");
    EXPECT_EQ(row["was"], "stopped");
    EXPECT_EQ(row["start_cnt"], starts + 2);
}

TEST_F(Services, AStopOfAServiceThatIgnoresSigtermKillsIt) {
    // The agent from SetUp has to go first, since the new one is set up in the same directory.
    rig::stop_agent(agent);
    // Ignores SIGTERM (its sleeps do not): a stop has to kill it.
    start_agent("[[service]]\nname = \"svc-stubborn\"\ncommand = \"trap '' TERM; while :; do sleep 1; done\"\n");
    // A stop sent before the service runs would be answered with "is not running" and would never
    // reach the kill.
    ASSERT_TRUE(shtest::eventually([&] { return service("svc-stubborn")["state"] == "running"; }));
    shtest::result r = sh("stop service svc-stubborn");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The reply names the signal that really ended the process, not the SIGTERM tried first.
    EXPECT_NE(r.out.find("signal 9 (SIGKILL)"), std::string::npos) << r.out;
    EXPECT_EQ(service("svc-stubborn")["state"], "stopped");
    EXPECT_NE(rig::read_text(agent.log).find("did not end on SIGTERM: SIGKILL"), std::string::npos);
}

TEST_F(Services, ShowAgentNamesTheRunningAgent) {
    shtest::result r = sh("show agent");
    ASSERT_EQ(r.status, 0) << r.err;
    // The labels are padded so that values start in the same column: "Socket:" and nine spaces
    // make 16 characters, "PID:" and twelve do too.
    EXPECT_NE(r.out.find("Socket:         " + agent.socket + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PID:            " + std::to_string(agent.pid) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Embedded:       no\n"), std::string::npos) << r.out;
    shtest::result j = sh("show agent | json");
    expect_valid_json(j.out);
    json a = json::parse(j.out)["agent"][0];
    EXPECT_EQ(a["pid"], agent.pid);
    EXPECT_EQ(a["socket"], agent.socket);
    EXPECT_EQ(a["embedded"], false);
    // svc-exit3 counts although it has failed: the number covers configured services, not running
    // ones.
    EXPECT_EQ(a["services"], 2);
    EXPECT_EQ(a["slot"], 1);
    EXPECT_EQ(a["role"], "supervisor (active)");
    EXPECT_TRUE(a["uptime_s"].is_number());
    // The version rvagent --version prints.
    shtest::result v = shtest::run({rig::rvagent_path(), "--version"});
    EXPECT_EQ(v.out, "rvagent " + a["version"].get<std::string>() + "\n");
}

TEST_F(Services, ShowAgentOfTheAgentInsideRvsh) {
    // No --socket is given. The rvagent from SetUp is still running, so a different pid below
    // proves that the answer came from the agent inside rvsh.
    shtest::result j = shtest::run({shtest::rvsh_path(), "--library", shtest::real_library(), "--embedded", "-c",
                                    "show agent | json"});
    ASSERT_EQ(j.status, 0) << j.err;
    expect_valid_json(j.out);
    json a = json::parse(j.out)["agent"][0];
    EXPECT_EQ(a["embedded"], true);
    EXPECT_TRUE(a["socket"].is_null());
    EXPECT_EQ(a["services"], 0);
    EXPECT_NE(a["pid"], agent.pid);
    shtest::result none = shtest::run({shtest::rvsh_path(), "--library", shtest::real_library(), "--embedded", "-c",
                                       "show services"});
    // An empty table is no error, while controlling a service that does not exist is one and gives
    // status 1 below.
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "No managed services: the agent inside rvsh runs none (they run under rvagent).\n");
    shtest::result ctl = shtest::run({shtest::rvsh_path(), "--library", shtest::real_library(), "--embedded", "-c",
                                      "restart service svc-sleeper"});
    EXPECT_EQ(ctl.status, 1);
    EXPECT_EQ(ctl.out, "% no service named \"svc-sleeper\": the agent has no managed services\n") << ctl.err;
}

TEST_F(Services, CompletionNamesTheAgentsServices) {
    shtest::result words = shtest::run(
        {shtest::rvsh_path(), "--socket", agent.socket, "--complete-words", "restart service svc-"});
    // Both names match "svc-", and they come in the order of the config, not sorted.
    EXPECT_EQ(words.out, "svc-sleeper\nsvc-exit3\n");
    shtest::result help = sh("stop service ?");
    EXPECT_NE(help.out.find("svc-exit3"), std::string::npos) << help.out;
    // bash's completion hands --socket on to rvsh.
    std::string script = "source " + std::string(COMPLETION_SCRIPT) + "; COMP_WORDS=(" + shtest::rvsh_path() +
                         " --socket " + agent.socket + " start service svc-e); COMP_CWORD=5; _rvsh; echo \"${COMPREPLY[*]}\"";
    // The words count from 0: rvsh, --socket, the path, start, service, svc-e. COMP_CWORD=5
    // therefore points at "svc-e", which only svc-exit3 completes.
    shtest::result bash = shtest::run({"bash", "-c", script});
    EXPECT_EQ(bash.out, "svc-exit3\n") << bash.err;
    // Tab at the interactive prompt.
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    shtest::tmux_session t(shtest::rvsh_path() + " --library " + shtest::real_library() + " --socket " + agent.socket);
    // Keys are sent only once the prompt is up, when rvsh is ready to read them.
    ASSERT_TRUE(t.shows("rvsh#")) << t.screen();
    // "svc-sl" fits one service only, so a single Tab can complete the whole name; "svc-" would
    // fit two.
    t.keys("restart service svc-sl", true);
    t.keys("Tab");
    EXPECT_TRUE(t.shows("rvsh# restart service svc-sleeper")) << t.screen();
}

} // namespace
