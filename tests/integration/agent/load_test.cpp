// One agent on a host of more than 5,000 processes, under more clients than it takes at once:
// 100 one-shot rvsh commands of every kind at the same moment, then 128 clients paging the
// whole process listing at once. Every command and every listing is answered, complete and
// correct (a client the agent has no room for waits for one), and the agent reports no error.
#include "harness.h"

#include <runview/host_transport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

size_t lines_of(const std::string &text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Whether text has a row whose first column is pid.
bool has_pid_row(const std::string &text, pid_t pid) {
    const std::string first = std::to_string(pid) + " ";
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find_first_not_of(' ');
        if (at != std::string::npos && line.compare(at, first.size(), first) == 0) return true;
    }
    return false;
}

struct command_case {
    const char *line;
    const char *says;   // a text the complete output has
    bool lists_all;     // a row per process: at least the sleepers', the test's own among them
    bool may_be_empty = false; // status 1 with its note when what it lists does not run here
};

// The raw client's paging of the whole process listing on one queue of its own, as the library
// does it: its rows' pids, in the order they came.
std::vector<uint32_t> page_processes(int &rc) {
    std::vector<uint32_t> pids;
    uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
    rc = q == RV_NO_QUEUE ? -1 : 0;
    uint32_t a = 0, b = 0;
    for (int guard = 0; rc == 0 && guard < 200000; ++guard) {
        std::vector<uint8_t> req = it::info_request(a, b, 0, 1);
        void *rep = nullptr;
        uint32_t len = static_cast<uint32_t>(req.size());
        uint8_t ctx_a[64] = {}, ctx_b[64] = {};
        rc = cmi_req_resp(3621, REQ_GETNEXT, req.data(), &rep, &len, ctx_a, ctx_b, 91, q, 10);
        if (rc != 0 || rep == nullptr || len < 188) {
            std::free(rep);
            break;
        }
        it::proc_row row = it::parse_proc(static_cast<uint8_t *>(rep));
        std::free(rep);
        pids.push_back(row.pid);
        a = row.cursor_key;
        b = row.pid;
    }
    if (q != RV_NO_QUEUE) mts_unbind(q, 0);
    return pids;
}

TEST(LoadTest, EveryCommandAndListingIsAnsweredWhenMoreClientsComeThanTheAgentTakes) {
    rig::temp_dir dir{"rvagent-load"};
    std::vector<pid_t> sleepers = rig::start_sleepers(5000);
    struct stop_them {
        std::vector<pid_t> &kids;
        ~stop_them() { rig::stop_sleepers(kids); }
    } stop{sleepers};
    ASSERT_EQ(sleepers.size(), 5000u) << "cannot fork 5,000 processes here";
    EXPECT_GE(rig::host_process_count(), 5000u);
    rig::agent_process agent;
    ASSERT_TRUE(it::start_agent(dir,
                                "[[service]]\nname = \"steady\"\ncommand = [\"sleep\", \"3600\"]\n"
                                "[[service]]\nname = \"quitter\"\ncommand = [\"false\"]\nrestart = \"never\"\n",
                                agent));
    ASSERT_TRUE(rig::wait_until([&] { return it::page_log(5, 0).size() == 1; }));
    size_t log_before = rig::read_text(agent.log).size();

    const pid_t me = getpid();
    const command_case commands[] = {
        {"show processes", "PID    State", true},
        {"show processes cpu", "Runtime(ms)", true},
        {"show processes cpu sort", "Runtime(ms)", true},
        {"show processes cpu history", "CPU%", false},
        {"show processes memory", "MemAlloc", true},
        // Of the services it lists by name, none may run here: then its heading, a note, status 1.
        {"show processes memory physical", "Physical", false, true},
        {"show processes log", "quitter", false},
        {"show processes log details", "quitter", false},
        {"show system resources", "Processes   :", false},
        {"show system internal processes cpu", "PID", false},
        {"show system internal processes memory", "PID", true},
        {"show services", "steady", false},
        {"show agent", "PID:", false},
        {"show processes | json", "\"processes\"", true},
        {"show processes cpu | include rvagent", "rvagent", false},
    };
    const size_t kinds = sizeof commands / sizeof commands[0];
    std::vector<rig::running> shells;
    for (size_t i = 0; i < 100; ++i) {
        // A deadline far beyond what any answer takes: on a loaded machine the default one can
        // pass, and this is about answers, not speed (bench/ is).
        shells.push_back(rig::start(
            {rig::rvsh_path(), "--socket", agent.socket, "--deadline", "120000", "-c", commands[i % kinds].line}));
        ASSERT_GT(shells.back().pid, 0);
    }
    for (size_t i = 0; i < shells.size(); ++i) {
        const command_case &c = commands[i % kinds];
        SCOPED_TRACE(std::string(c.line) + " #" + std::to_string(i));
        int status = rig::wait_for(shells[i], 120s);
        std::string out = rig::read_text(shells[i].out_path), err = rig::read_text(shells[i].err_path);
        std::remove(shells[i].out_path.c_str());
        std::remove(shells[i].err_path.c_str());
        if (c.may_be_empty && status == 1) {
            EXPECT_NE(out.find("nothing to show"), std::string::npos) << out;
        } else {
            EXPECT_EQ(status, 0) << err;
        }
        if (!c.may_be_empty) {
            EXPECT_EQ(err, "") << "neither an error nor an incomplete output";
        }
        EXPECT_EQ(err.find("incomplete"), std::string::npos) << err;
        EXPECT_NE(out.find(c.says), std::string::npos) << out.substr(0, 2000);
        if (c.lists_all) {
            EXPECT_GE(lines_of(out), 5000u) << out.substr(0, 2000);
            if (std::string(c.line).find("json") == std::string::npos) {
                EXPECT_TRUE(has_pid_row(out, me));
            }
        }
    }

    // 128 clients paging at once, each on its own connection: every row once, the sleepers all
    // there, with a deadline as long as the shells'.
    rvp::transport_set_deadline_ms(120000);
    const std::set<uint32_t> ours(sleepers.begin(), sleepers.end());
    std::atomic<int> complete{0};
    std::vector<std::string> faults(128);
    std::vector<std::thread> clients;
    for (int t = 0; t < 128; ++t) {
        clients.emplace_back([&, t] {
            int rc = 0;
            std::vector<uint32_t> pids = page_processes(rc);
            size_t seen = 0;
            for (uint32_t pid : pids) seen += ours.count(pid);
            if (rc != 0) faults[t] = "rc " + std::to_string(rc) + " after " + std::to_string(pids.size()) + " rows";
            else if (std::set<uint32_t>(pids.begin(), pids.end()).size() != pids.size()) faults[t] = "a row twice";
            else if (seen != ours.size()) faults[t] = std::to_string(ours.size() - seen) + " sleepers missing";
            else ++complete;
        });
    }
    for (std::thread &t : clients) t.join();
    for (int t = 0; t < 128; ++t) EXPECT_EQ(faults[t], "") << "client " << t;
    EXPECT_EQ(complete.load(), 128);
    rvp::transport_set_deadline_ms(0);

    std::string log = rig::read_text(agent.log).substr(log_before);
    for (const char *bad : {"cannot", "error", "Error"}) EXPECT_EQ(log.find(bad), std::string::npos) << log;
    EXPECT_TRUE(rig::agent_answers(agent.socket));
    EXPECT_EQ(rig::stop_agent(agent), 0);
}

} // namespace
