// What an operator can trust of rvsh's output with the real library: | json gives one valid
// document for every command and | count counts what is shown; the history graphs come with
// their figures; a process name with escape sequences shows as '?'; output cut by an agent that
// stops answering says so and fails; a refused clear says why.
#include "process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace {

using nlohmann::json;

shtest::result embedded(const std::string &line) {
    return shtest::run({shtest::rvsh_path(), "--library", shtest::real_library(), "--embedded", "-c", line}, {}, "",
                       std::chrono::seconds(120));
}

// Lines of a command whose output does not change between two runs, and of those whose row
// count may (processes come and go).
const char *const STEADY[] = {
    "show processes cpu history", "show processes cpu history data", "show processes log",
    "show processes log vdc-all", "show processes log pid 1", "show processes log details",
    "show system resources", "show system resources module 1", "show system resources module all",
    "show processes vdc 2", "show processes cpu module 1", "clear processes log pid 1",
    "clear processes log all", "clear processes log vdc-all",
};
const char *const CHANGING[] = {
    "show processes", "show processes cpu", "show processes cpu sort", "show processes memory",
    "show processes memory physical", "show system internal processes cpu", "show system internal processes memory",
};

// Whether python3 -m json.tool accepts text as one document.
bool json_tool_accepts(const std::string &text, std::string &why) {
    shtest::result r = shtest::run({"/usr/bin/python3", "-m", "json.tool"}, {}, text);
    why = r.err;
    return r.status == 0;
}

TEST(Figures, EveryCommandGivesOneJsonDocumentAndCountsWhatItShows) {
#ifndef RVSH_HAVE_AGENT
    GTEST_SKIP() << "the agent library is not built";
#endif
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
    for (const char *const *list : {STEADY, CHANGING}) {
        bool steady = list == STEADY;
        size_t n = steady ? std::size(STEADY) : std::size(CHANGING);
        for (size_t i = 0; i < n; ++i) {
            std::string line = list[i];
            SCOPED_TRACE(line);
            shtest::result doc = embedded(line + " | json");
            ASSERT_FALSE(doc.out.empty());
            std::string why;
            EXPECT_TRUE(json_tool_accepts(doc.out, why)) << why << doc.out;
            json parsed = json::parse(doc.out);
            EXPECT_TRUE(parsed.is_object());

            // Rows come and go between two runs of a process table, its empty lines do not.
            std::string counted_filter = steady ? " | count" : " | exclude . | count";
            shtest::result text = embedded(line);
            shtest::result count = embedded(line + counted_filter);
            EXPECT_EQ(count.status, text.status);
            size_t shown = 0;
            for (const std::string &l : shtest::lines(text.out)) shown += steady || l.empty() ? 1 : 0;
            EXPECT_EQ(count.out, std::to_string(shown) + "\n") << text.out;
        }
    }
    // A command without fields: its console lines.
    json doc = json::parse(embedded("show processes vdc 2 | json").out);
    EXPECT_EQ(doc["console"], json::array({"vdc-id 2 not created"}));
}

// The three digit rows of the first graph, read back as numbers per column.
std::vector<int> first_graph_values(const json &console) {
    std::vector<int> out;
    std::vector<std::string> rows;
    for (size_t i = 0; i < 3 && i < console.size(); ++i) rows.push_back(console[i].get<std::string>());
    if (rows.size() < 3) return out;
    for (size_t col = 4; col < 64; ++col) {
        int v = 0;
        for (const std::string &r : rows) {
            char c = col < r.size() ? r[col] : ' ';
            v = v * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
        }
        out.push_back(v);
    }
    return out;
}

TEST(Figures, HistoryGraphsComeWithTheFiguresTheyWereDrawnFrom) {
#ifndef RVSH_HAVE_AGENT
    GTEST_SKIP() << "the agent library is not built";
#endif
    shtest::result r = embedded("show processes cpu history | json");
    ASSERT_EQ(r.status, 0) << r.err;
    json doc = json::parse(r.out);
    ASSERT_EQ(doc["cpu_history_seconds"].size(), 60u);
    ASSERT_EQ(doc["cpu_history_minutes"].size(), 60u);
    ASSERT_EQ(doc["cpu_history_hours"].size(), 72u);
    EXPECT_EQ(doc["cpu_history_hours"][71]["hours_ago"], 71);
    EXPECT_TRUE(doc["cpu_history_minutes"][0].contains("maximum"));
    // The graph's digit rows show, column by column, the per-second figures.
    std::vector<int> drawn = first_graph_values(doc["console"]);
    ASSERT_EQ(drawn.size(), 60u);
    for (size_t i = 0; i < 60; ++i) {
        int v = doc["cpu_history_seconds"][i]["average"].get<int>();
        EXPECT_EQ(drawn[i], v < 0 ? 0 : (v > 999 ? 999 : v)) << "column " << i;
    }
    EXPECT_NE(doc["console"][16].get<std::string>().find("CPU% per second (last 60 seconds)"), std::string::npos);
}

// A process name is the program's to choose: escape sequences show as '?' in the table, and
// JSON keeps every name exactly, escaped where it must be (quotes, backslashes, control bytes).
TEST(Figures, ProcessNamesWithEscapesOrQuotesShowSafelyAndJsonKeepsThem) {
#ifndef RVSH_HAVE_AGENT
    GTEST_SKIP() << "the agent library is not built";
#endif
    struct name_case {
        const char *name;
        const char *shown; // its row's end in the table
    } cases[] = {
        {"rv\033[2J\033]0;x\007", "rv?[2J?]0;x?\n"},
        {"rv\"q\\b\"", "rv\"q\\b\"\n"},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.shown);
        const std::string name = c.name;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_NAME, name.c_str());
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) ::pause();
        }
        ASSERT_TRUE(shtest::eventually([&] {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string line;
            return std::getline(comm, line) && line == name;
        }));
        shtest::result r = embedded("show processes | include ^ *" + std::to_string(pid) + " ");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\033'), std::string::npos);
        shtest::result listed = embedded("show processes | json");
        json doc = json::parse(listed.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << "not one JSON document:\n" << listed.out.substr(0, 4000);
        bool found = false;
        for (const json &row : doc["processes"]) found = found || row["process"] == name;
        EXPECT_TRUE(found) << "JSON keeps the name, escaped";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// A real agent on a socket of the test's own, readable by other users.
struct agent_rig {
    shtest::temp_dir dir;
    std::string socket;
    shtest::running agent;
    agent_rig() {
        if (rig::rvagent_path().empty()) return;
        ::chmod(dir.path.c_str(), 0755);
        socket = dir.path + "/agent.sock";
        std::string config = dir.path + "/agent.toml";
        std::ofstream(config) << "[agent]\nsocket_mode = 0o666\n\n"
                                 "[[service]]\nname = \"rvsh-exit3\"\ncommand = \"exit 3\"\nuuid = 8\nrestart = \"never\"\n";
        agent = shtest::start({rig::rvagent_path(), "--socket", socket, "--config", config, "--state-dir", dir.path + "/state"});
        shtest::eventually([&] { return shtest::run({shtest::rvsh_path(), "--socket", socket, "show", "processes", "log"}).status == 0; });
    }
    ~agent_rig() {
        if (agent.pid > 0) {
            ::kill(agent.pid, SIGCONT);
            ::kill(agent.pid, SIGTERM);
            shtest::wait_for(agent, std::chrono::seconds(30));
        }
    }
};

// Sleeping processes of the test's own, so that a listing takes many exchanges.
struct sleepers {
    std::vector<pid_t> pids;
    explicit sleepers(int n) {
        for (int i = 0; i < n; ++i) {
            pid_t p = ::fork();
            if (p == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;) ::pause();
            }
            if (p > 0) pids.push_back(p);
        }
    }
    ~sleepers() {
        for (pid_t p : pids) ::kill(p, SIGKILL);
        for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    }
};

size_t table_rows(const std::string &out) {
    size_t n = 0;
    bool in_table = false;
    for (const std::string &l : shtest::lines(out)) {
        if (!in_table) {
            in_table = l.rfind("-----", 0) == 0;
            continue;
        }
        if (l.empty()) break;
        ++n;
    }
    return n;
}

TEST(Figures, OutputCutByAnAgentThatStopsAnsweringSaysSoAndFails) {
    if (rig::rvagent_path().empty()) GTEST_SKIP() << "rvagent is not built";
    agent_rig rig;
    ASSERT_GT(rig.agent.pid, 0);
    constexpr int EXTRA = 2000;
    sleepers extra(EXTRA);
    // The agent is stopped a little later each round until a run is cut in the middle of the
    // listing. Whatever the moment, a run either shows every row and succeeds, or says that its
    // output is incomplete and fails with 3.
    bool cut_midway = false;
    for (int round = 0; round < 40 && !cut_midway; ++round) {
        int delay_ms = 10 + (round % 20) * 10;
        shtest::running p = shtest::start({shtest::rvsh_path(), "--library", shtest::real_library(), "--socket",
                                           rig.socket, "--deadline", "300", "-c", "show processes"});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(rig.agent.pid, SIGSTOP);
        int status = shtest::wait_for(p, std::chrono::seconds(60));
        ::kill(rig.agent.pid, SIGCONT);
        std::string out = shtest::read_file(p.out_path), err = shtest::read_file(p.err_path);
        std::remove(p.out_path.c_str());
        std::remove(p.err_path.c_str());
        size_t rows = table_rows(out);
        bool said = err.find("% output incomplete: the exchange timed out") != std::string::npos;
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(rows) + " rows, stderr: " + err);
        if (err.find("does not answer within") != std::string::npos) {
            EXPECT_EQ(status, 1); // stopped before the shell's first question: nothing shown
            EXPECT_EQ(out, "");
        } else if (status == 0) {
            EXPECT_FALSE(said);
            EXPECT_GE(rows, static_cast<size_t>(EXTRA));
        } else {
            EXPECT_EQ(status, 3);
            EXPECT_TRUE(said);
        }
        cut_midway = said && rows > 0 && rows < static_cast<size_t>(EXTRA);
    }
    EXPECT_TRUE(cut_midway) << "no run was cut in the middle of its listing";
}

TEST(Figures, AClearRefusedByTheAgentSaysWhy) {
    if (rig::rvagent_path().empty()) GTEST_SKIP() << "rvagent is not built";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run rvsh as another user";
    if (::access("/usr/sbin/runuser", X_OK) != 0) GTEST_SKIP() << "runuser is not installed";
    agent_rig rig;
    ASSERT_GT(rig.agent.pid, 0);
    shtest::result r = shtest::run({"/usr/sbin/runuser", "-u", "nobody", "--", shtest::rvsh_path(), "--library",
                                    shtest::real_library(), "--socket", rig.socket, "-c", "clear processes log all"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("% refused by the agent: request not permitted for this user (clearing the exit log takes "
                         "root, the agent's own user or its admin group)"),
              std::string::npos)
        << r.err;
    // Reading is still allowed, and root may clear.
    r = shtest::run({"/usr/sbin/runuser", "-u", "nobody", "--", shtest::rvsh_path(), "--library",
                     shtest::real_library(), "--socket", rig.socket, "-c", "show processes log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = shtest::run({shtest::rvsh_path(), "--library", shtest::real_library(), "--socket", rig.socket, "-c",
                     "clear processes log all"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

} // namespace
