// The supervisor and the exit log of a real agent: exits logged with readable files, restarts
// counted, entries kept across a restart of the agent, clearing only for authorised peers.
#include "harness.h"

#include <runview/host_services.h>
#include <runview/host_transport.h>
#include <runview/rv_errors.h>

#include <gtest/gtest.h>

#include <csignal>
#include <grp.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Starts a real agent with three services that fail, abort or keep running, and checks what it
// logs about them. The fixture gives every test its own directory and agent; the tests poll the
// log over the client calls until the expected exits are in, then compare rows, files and the
// process lists. Entries live in that directory, so a test may stop the agent and start it again
// on the same log. The clearing tests fork a client that gives up root.
const char *const SERVICES = R"(
[[service]]
name = "crasher"
command = ["sh", "-c", "echo crasher says hello; exit 3"]
restart = "on-failure"
restart_delay_ms = 100
max_restarts = 2

[[service]]
name = "aborter"
command = ["sh", "-c", "echo about to abort; kill -ABRT $$"]
restart = "never"
core = true

[[service]]
name = "sleeper"
command = ["sleep", "3600"]
restart = "always"
restart_delay_ms = 100
)";

// An entry's text is its id, an underscore and the service name, so "1f_crasher" is compared as
// "crasher". Cutting at the first underscore keeps names that contain one whole.
size_t count_named(const std::vector<it::log_row> &rows, const std::string &name) {
    size_t n = 0;
    for (const it::log_row &r : rows) n += r.text.substr(r.text.find('_') + 1) == name;
    return n;
}

// A core_pattern that starts with a pipe sign hands the dump to a program, so whether a core file
// appears is then not up to the agent.
bool cores_go_to_files() {
    std::string pattern = rig::read_text("/proc/sys/kernel/core_pattern");
    return !pattern.empty() && pattern[0] != '|';
}

class ExitLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        start(SERVICES);
    }
    // A failed ASSERT leaves just this method; when SetUp called it, gtest then skips the test
    // body but still runs TearDown.
    void start(const std::string &config) {
        ASSERT_TRUE(it::start_agent(dir, config, agent)) << rig::read_text(dir.path + "/agent.log");
    }
    void TearDown() override {
        rig::stop_agent(agent);
    }
    // Waits for the crasher's exits (three a run) and the aborter's.
    std::vector<it::log_row> settled(size_t crashes = 3) {
        std::vector<it::log_row> rows;
        // EXPECT, because ASSERT cannot be used in a method that returns a value. On a timeout the
        // caller gets the rows of the last poll.
        EXPECT_TRUE(rig::wait_until([&] {
            rows = it::page_log(5, 1);
            return count_named(rows, "crasher") >= crashes && count_named(rows, "aborter") >= 1;
        }));
        return rows;
    }
    rig::temp_dir dir{"rvagent-test"};
    rig::agent_process agent;
};

TEST_F(ExitLogTest, ExitsAreLoggedWithTheirFilesAndRestartsCounted) {
    std::vector<it::log_row> rows = settled();
    for (const it::log_row &r : rows) {
        ASSERT_NE(r.text.find('_'), std::string::npos);
        // The id is hexadecimal and starts from 1 at the least; text that is no number parses as 0
        // and fails here too.
        EXPECT_EQ(std::strtoull(r.text.substr(0, r.text.find('_')).c_str(), nullptr, 16) > 0, true) << r.text;
        std::string file = rig::read_text(r.path);
        ASSERT_FALSE(file.empty()) << r.path;
        EXPECT_NE(file.find("PID: " + std::to_string(r.pid)), std::string::npos) << file;
        if (r.text.find("_crasher") != std::string::npos) {
            EXPECT_FALSE(r.normal);
            EXPECT_FALSE(r.stack);
            EXPECT_FALSE(r.core);
            EXPECT_NE(file.find("Exit status: 3"), std::string::npos) << file;
            EXPECT_NE(file.find("crasher says hello"), std::string::npos) << file;
        } else if (r.text.find("_aborter") != std::string::npos) {
            EXPECT_FALSE(r.normal);
            EXPECT_TRUE(r.stack) << "a fatal signal";
            EXPECT_NE(file.find("Killed by signal 6"), std::string::npos) << file;
            EXPECT_NE(file.find("about to abort"), std::string::npos) << file;
            if (cores_go_to_files()) {
                EXPECT_TRUE(r.core) << "core dumped";
            }
        }
    }
    EXPECT_EQ(count_named(rows, "crasher"), 3u) << "one start and two restarts";

    // The not-running list, in host order: the crasher gave up after three starts.
    std::vector<uint8_t> req = it::info_request(1, 0, 1, 1);
    it::reply list = it::exchange(3621, REQ_GET, req.data(), 80);
    ASSERT_EQ(list.rc, 0);
    // Records are 188 bytes each; a body that is no multiple of that would make the loop below
    // read past its end.
    ASSERT_EQ(list.body.size() % 188, 0u);
    std::map<std::string, it::proc_row> stopped;
    for (size_t off = 0; off < list.body.size(); off += 188) {
        it::proc_row r = it::parse_proc(list.body.data() + off, false);
        stopped[r.name] = r;
    }
    ASSERT_EQ(stopped.count("crasher"), 1u);
    ASSERT_EQ(stopped.count("aborter"), 1u);
    EXPECT_EQ(stopped.count("sleeper"), 0u) << "running";
    // The first start counts as well: 1 + max_restarts of 2 = 3.
    EXPECT_EQ(stopped["crasher"].start_cnt, 3u);
    EXPECT_EQ(stopped["crasher"].type, 3u);
    EXPECT_EQ(stopped["crasher"].state, 'E');
    EXPECT_EQ(stopped["aborter"].start_cnt, 1u);

    // One pid's entries alone.
    const it::log_row &one = rows.front();
    std::vector<it::log_row> by_pid = it::page_log(7, 1, static_cast<uint32_t>(one.pid));
    ASSERT_EQ(by_pid.size(), 1u);
    EXPECT_EQ(by_pid[0].text, one.text);
}

// The shell's own question beside the log's records: how each entry's process ended, in the
// log's order, for one VDC or every VDC.
TEST_F(ExitLogTest, TheAgentTellsHowEachLoggedProcessEnded) {
    std::vector<it::log_row> rows = settled();
    std::vector<rvp::exit_status_entry> all, vdc1, vdc2;
    ASSERT_EQ(rvp::exit_log_list(RV_NO_QUEUE, 0, all), 0);
    ASSERT_EQ(rvp::exit_log_list(RV_NO_QUEUE, 1, vdc1), 0);
    ASSERT_EQ(rvp::exit_log_list(RV_NO_QUEUE, 2, vdc2), 0);
    EXPECT_TRUE(vdc2.empty());
    ASSERT_GE(all.size(), rows.size());
    ASSERT_EQ(vdc1.size(), all.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].text);
        const rvp::exit_status_entry &e = all[i];
        EXPECT_EQ(e.id, std::strtoull(rows[i].text.c_str(), nullptr, 16));
        EXPECT_EQ(e.pid, rows[i].pid);
        EXPECT_EQ(e.time, rows[i].time);
        EXPECT_EQ(e.vdc, 1u);
        EXPECT_EQ(e.name, rows[i].text.substr(rows[i].text.find('_') + 1));
        EXPECT_EQ(vdc1[i].id, e.id);
        if (e.name == "crasher") {
            EXPECT_TRUE(WIFEXITED(e.wait_status) && WEXITSTATUS(e.wait_status) == 3) << e.wait_status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(e.wait_status) && WTERMSIG(e.wait_status) == SIGABRT) << e.wait_status;
        }
    }
}

TEST_F(ExitLogTest, AKilledServiceIsLoggedAndRestarted) {
    int32_t first = get_service_pid("sleeper", 0);
    // Guards the kill below: a pid of 0 or -1 would signal a whole group or every process it may
    // reach, not one service.
    ASSERT_GT(first, 1);
    kill(first, SIGKILL);
    int32_t second = -1;
    ASSERT_TRUE(rig::wait_until([&] {
        second = get_service_pid("sleeper", 0);
        // Right after the kill the call may still give the old pid or none, so both are waited
        // out.
        return second > 1 && second != first;
    }));
    std::vector<it::log_row> rows = it::page_log(5, 1);
    std::vector<it::log_row> mine;
    // The other two services log their exits at the same time, so the killed pid's entries are
    // picked out first.
    for (const it::log_row &r : rows) {
        if (r.pid == first) mine.push_back(r);
    }
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_FALSE(mine[0].normal);
    EXPECT_FALSE(mine[0].stack) << "SIGKILL is no fault of the program";
    EXPECT_NE(rig::read_text(mine[0].path).find("Killed by signal 9"), std::string::npos);
    for (const it::proc_row &r : it::page_listing(0, 1)) {
        if (r.pid == static_cast<uint32_t>(second)) {
            EXPECT_EQ(r.start_cnt, 2u);
        }
    }
}

TEST_F(ExitLogTest, EntriesOutliveARestartOfTheAgent) {
    std::vector<it::log_row> before = settled();
    ASSERT_FALSE(before.empty());
    rig::stop_agent(agent);
    start(SERVICES);
    std::vector<it::log_row> after = it::page_log(5, 1);
    // The restarted services may already have added exits, so the list can be longer; the old
    // entries must still lead it in the same order.
    ASSERT_GE(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].text, before[i].text);
        EXPECT_EQ(after[i].pid, before[i].pid);
        EXPECT_EQ(after[i].path, before[i].path);
    }
    // New entries carry new ids, after the old ones.
    std::vector<it::log_row> later = settled(6);
    // Three from the first run and three from this one: the restart limit counts afresh when the
    // agent starts.
    EXPECT_EQ(count_named(later, "crasher"), 6u);
    EXPECT_EQ(count_named(later, "aborter"), 2u);
}

// Runs fn as user nobody in a child; its exit status.
int as_nobody(const std::function<int()> &fn) {
    pid_t c = fork();
    if (c == 0) {
        // Groups go first and the uid last, since a process that has given up root may no longer
        // change its groups. 100 marks a failure here, apart from the codes fn returns.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        // _exit ends the child without the exit handlers and buffered output it inherited from the
        // test process.
        _exit(fn());
    }
    int status = 0;
    waitpid(c, &status, 0);
    // 200 stands for a child that did not exit by itself, such as one killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

int clear_all() {
    std::vector<uint8_t> req = it::info_request(0, 0, 6, 0);
    return it::exchange(3621, REQ_CLEAR, req.data(), 80).rc;
}

TEST_F(ExitLogTest, ClearIsRefusedToAnUnprivilegedPeerAndDoneForRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    std::vector<it::log_row> rows = settled();
    // A gtest failure recorded in the child would never reach this process, so the child tells by
    // its exit status which check failed: 1 for the clear, 2 for the read.
    int refused = as_nobody([] {
        if (clear_all() != RVE_NOT_PERMITTED) return 1;
        return it::page_log(5, 1).empty() ? 2 : 0; // reading is still allowed
    });
    EXPECT_EQ(refused, 0);
    // Sizes can be compared because no more exits are due: the crasher has used up its restarts,
    // the aborter is never restarted and the sleeper keeps running.
    EXPECT_EQ(it::page_log(5, 1).size(), rows.size()) << "nothing cleared";
    EXPECT_NE(rig::read_text(agent.log).find("refused: clear"), std::string::npos);

    // Root clears one pid's entries, then everything of every VDC.
    const it::log_row one = rows.front();
    std::vector<uint8_t> req = it::info_request(0, static_cast<uint32_t>(one.pid), 7, 1);
    ASSERT_EQ(it::exchange(3621, REQ_CLEAR, req.data(), 80).rc, 0);
    struct stat st;
    EXPECT_NE(stat(one.path.c_str(), &st), 0) << "its file is gone";
    std::vector<it::log_row> left = it::page_log(5, 1);
    for (const it::log_row &r : left) EXPECT_NE(r.pid, one.pid);
    ASSERT_EQ(clear_all(), 0);
    EXPECT_TRUE(it::page_log(5, 1).empty());
    // The paths were listed before the clear, as the log no longer names them; the files must have
    // gone with their entries.
    for (const it::log_row &r : left) EXPECT_NE(stat(r.path.c_str(), &st), 0);
}

TEST_F(ExitLogTest, TheAdminGroupMayClear) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    rig::stop_agent(agent);
    // The name of group 65534 differs between systems, so it is looked up for the config.
    group *g = getgrgid(65534);
    if (g == nullptr) GTEST_SKIP() << "no group 65534 here";
    start(std::string("[agent]\nadmin_group = \"") + g->gr_name + "\"\n" + SERVICES);
    settled();
    // The same user was refused in the test above; here its gid matches the configured group,
    // which is what lets the clear through.
    EXPECT_EQ(as_nobody([] { return clear_all() == 0 ? 0 : 1; }), 0);
    EXPECT_EQ(count_named(it::page_log(5, 1), "aborter"), 0u);
}

} // namespace
