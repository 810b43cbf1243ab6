// Core files of the managed services: each crash's core kept under its own name and named in
// its log file, the kernel's core_pattern read as it is, the kept cores within their budget.
#include "harness.h"
#include "supervise/cores.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <set>

namespace {

using namespace std::chrono_literals;

TEST(CoreGlobTest, ThePatternsSpecifiersBecomeWhatTheKernelFillsIn) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string uid = std::to_string(getuid());
    struct glob_case {
        const char *pattern;
        bool uses_pid;
        std::string glob;
    } cases[] = {
        {"core", false, "/srv/a/core"},
        {"core", true, "/srv/a/core.4242"},          // core_uses_pid adds the pid
        {"core.%p", true, "/srv/a/core.4242"},       // ... unless the pattern has it
        {"/var/crash/%e.%P.%t", false, "/var/crash/*.4242.*"},
        {"cores/%u-%s-%h", false, "/srv/a/cores/" + uid + "-11-" + host},
        {"%%p%", false, "/srv/a/%p"},                // a literal %, and a lone % at the end
        {"c[1]*?", false, "/srv/a/c\\[1\\]\\*\\?"}, // the pattern's own characters stand as they are
    };
    for (const glob_case &c : cases) {
        SCOPED_TRACE(c.pattern);
        rva::core_pattern p;
        p.text = c.pattern;
        p.uses_pid = c.uses_pid;
        EXPECT_EQ(rva::core_glob(p, "/srv/a", 4242, 11), c.glob);
    }
    rva::core_pattern p;
    p.text = "core";
    EXPECT_EQ(rva::core_glob(p, "/srv/we*ird", 1, 6), "/srv/we\\*ird/core") << "the folder too";
}

TEST(CoreBudgetTest, TheOldestCoresGoFirstUntilTheRestFit) {
    rig::temp_dir dir("rvagent-cores");
    const struct {
        const char *name;
        size_t size;
        time_t age_s;
    } files[] = {{"1_a.10.core", 400, 300}, {"2_b.11.core", 300, 200}, {"3_a.12.core", 200, 100},
                 {"4_a.13.core", 100, 0},   {"notes.txt", 5000, 500}};
    time_t now = time(nullptr);
    for (const auto &f : files) {
        std::ofstream(dir.file(f.name)) << std::string(f.size, 'c');
        utimbuf t{now - f.age_s, now - f.age_s};
        utime(dir.file(f.name).c_str(), &t);
    }
    rva::prune_cores(dir.path, 0);
    EXPECT_EQ(access(dir.file("1_a.10.core").c_str(), F_OK), 0) << "no limit";
    rva::prune_cores(dir.path, 550);
    std::set<std::string> left;
    for (const auto &f : files) {
        if (access(dir.file(f.name).c_str(), F_OK) == 0) left.insert(f.name);
    }
    // 1000 bytes of cores against 550: the oldest (400) is not enough, the next (300) too goes;
    // files that are no cores stay.
    EXPECT_EQ(left, (std::set<std::string>{"3_a.12.core", "4_a.13.core", "notes.txt"}));
}

// The agents here may turn kernel.core_uses_pid on: the host gets it back as it was.
struct core_uses_pid_kept : testing::Environment {
    std::string was = rig::read_text("/proc/sys/kernel/core_uses_pid");
    void TearDown() override {
        if (!was.empty() && rig::read_text("/proc/sys/kernel/core_uses_pid") != was)
            std::ofstream("/proc/sys/kernel/core_uses_pid") << was;
    }
};
testing::Environment *const KEEP_CORE_USES_PID = testing::AddGlobalTestEnvironment(new core_uses_pid_kept);

// Whether this host lets a service of ours dump core into a file, and if not, why.
std::string why_no_core_files() {
    rva::core_pattern p = rva::read_core_pattern();
    if (p.piped) return "core_pattern hands cores to a program (" + p.text + "), not to a file";
    rlimit lim{};
    getrlimit(RLIMIT_CORE, &lim);
    if (lim.rlim_max == 0) return "the hard core-size limit is 0 here";
    return "";
}

TEST(ServiceCoresTest, TwoCrashesLeaveTwoCoresEachNamedInItsLogFile) {
    std::string why = why_no_core_files();
    if (!why.empty()) GTEST_SKIP() << why;
    rig::temp_dir dir("rvagent-cores");
    rig::agent_process agent;
    ASSERT_TRUE(it::start_agent(dir, R"(
[[service]]
name = "segv"
command = ["sh", "-c", "echo about to crash; kill -SEGV $$"]
core = true
restart = "on-failure"
restart_delay_ms = 100
max_restarts = 1
)", agent)) << rig::read_text(dir.path + "/agent.log");
    std::vector<it::log_row> rows;
    bool two = rig::wait_until([&] {
        rows = it::page_log(5, 1);
        return rows.size() >= 2;
    });
    rig::stop_agent(agent);
    ASSERT_TRUE(two) << rig::read_text(agent.log);
    ASSERT_EQ(rows.size(), 2u);
    if (!rows[0].core) GTEST_SKIP() << "the kernel dumped no core here (core_pattern " << rva::read_core_pattern().text << ")";
    std::set<std::string> cores;
    for (const it::log_row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_TRUE(r.core);
        std::string file = rig::read_text(r.path);
        size_t at = file.find("Core file: ");
        ASSERT_NE(at, std::string::npos) << file;
        std::string core = file.substr(at + 11, file.find('\n', at) - at - 11);
        EXPECT_EQ(core.rfind(agent.state + "/cores/", 0), 0u) << core;
        EXPECT_NE(core.find("_segv." + std::to_string(r.pid) + ".core"), std::string::npos) << "by service and pid";
        EXPECT_EQ(rig::read_text(core).substr(0, 4), "\x7f" "ELF") << core;
        cores.insert(core);
    }
    EXPECT_EQ(cores.size(), 2u) << "one core each";
    struct stat st;
    EXPECT_NE(stat((agent.state + "/core").c_str(), &st), 0) << "none left where the kernel wrote it";
}

// <state>/cores planted as a symbolic link: the agent neither writes a core through it nor
// removes what is where it leads, however small the budget, and says why in its log.
TEST(ServiceCoresTest, ACoresFolderThatIsALinkIsNeverFollowed) {
    std::string why = why_no_core_files();
    if (!why.empty()) GTEST_SKIP() << why;
    struct link_case {
        const char *what;
        bool folder_there; // the link leads to a folder holding cores, else nowhere
    } cases[] = {{"to a folder of cores", true}, {"to nowhere", false}};
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.what);
        rig::temp_dir dir("rvagent-cores-link"), outside("rvagent-cores-outside");
        rig::agent_process agent = rig::agent_in(dir.path);
        std::string target = outside.file("cores");
        ASSERT_EQ(mkdir(agent.state.c_str(), 0700), 0);
        if (c.folder_there) {
            ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
            for (const char *name : {"1_a.10.core", "2_a.11.core", "3_a.12.core"}) {
                std::ofstream(target + "/" + name) << std::string(700 * 1024, 'c');
            }
        }
        ASSERT_EQ(symlink(target.c_str(), (agent.state + "/cores").c_str()), 0);
        ASSERT_TRUE(it::start_agent(dir, R"(
[agent]
core_budget_mb = 1

[[service]]
name = "segv"
command = ["sh", "-c", "kill -SEGV $$"]
core = true
restart = "never"
)", agent)) << rig::read_text(dir.path + "/agent.log");
        std::vector<it::log_row> rows;
        bool ended = rig::wait_until([&] { return !(rows = it::page_log(5, 1)).empty(); });
        bool said = rig::wait_until([&] { return rig::read_text(agent.log).find(" a symbolic link, not followed") != std::string::npos; }, 10s);
        rig::stop_agent(agent);
        ASSERT_TRUE(ended) << rig::read_text(agent.log);
        if (!rows[0].core) continue; // no core dumped here: nothing to keep
        EXPECT_TRUE(said) << rig::read_text(agent.log);
        EXPECT_NE(rig::read_text(agent.log).find(agent.state + "/cores: a symbolic link, not followed"), std::string::npos)
            << rig::read_text(agent.log);
        if (c.folder_there) {
            EXPECT_EQ(rig::run({"ls", target}).out, "1_a.10.core\n2_a.11.core\n3_a.12.core\n")
                << "nothing written or removed where the link leads";
        } else {
            struct stat st;
            EXPECT_NE(lstat(target.c_str(), &st), 0) << "nothing made where the link leads";
        }
        EXPECT_TRUE(rva::list_kept_cores(agent.state + "/cores").empty()) << "none listed through the link";
    }
}

// Two services in one working folder crash at the same moment, round after round, with cores
// large enough that the kernel writes them at once: each exit keeps a core of its own. The
// agent has the kernel name each core by its pid where the pattern names none.
TEST(ServiceCoresTest, TwoServicesCrashingAtOnceInOneFolderEachKeepTheirCore) {
    std::string why = why_no_core_files();
    if (!why.empty()) GTEST_SKIP() << why;
    rva::core_pattern before = rva::read_core_pattern();
    if (rva::core_names_collide(before) && geteuid() != 0) GTEST_SKIP() << "needs root to set kernel.core_uses_pid";
    rig::temp_dir dir("rvagent-cores-twice"), work("rvagent-cores-work");
    rig::agent_process agent;
    // Each fills 30 MB of its memory, then crashes once "go" is there, and waits for "go" to
    // go before the next round; the test makes and removes it.
    std::string service;
    for (const char *name : {"one", "two"}) {
        service += std::string("[[service]]\nname = \"") + name + "\"\n" +
                   "command = [\"sh\", \"-c\", \"x=$(head -c 30000000 /dev/zero | tr '\\\\0' a); "
                   "while [ ! -e go ]; do sleep 0.01; done; kill -SEGV $$\"]\n"
                   "core = true\nrestart = \"always\"\nrestart_delay_ms = 100\nworkdir = \"" + work.path + "\"\n";
    }
    ASSERT_TRUE(it::start_agent(dir, "[agent]\ncore_budget_mb = 4096\n" + service, agent))
        << rig::read_text(dir.path + "/agent.log");
    const int ROUNDS = 4;
    std::vector<it::log_row> rows;
    for (int round = 1; round <= ROUNDS; ++round) {
        std::ofstream(work.file("go")) << "";
        ASSERT_TRUE(rig::wait_until([&] { return (rows = it::page_log(5, 1)).size() >= static_cast<size_t>(2 * round); }))
            << rig::read_text(agent.log);
        unlink(work.file("go").c_str());
    }
    rig::stop_agent(agent);
    if (rva::core_names_collide(before)) {
        EXPECT_NE(rig::read_text(agent.log).find("kernel.core_uses_pid set to 1"), std::string::npos);
    }
    if (!rows.empty() && !rows[0].core) GTEST_SKIP() << "the kernel dumped no core here";
    int kept = 0;
    for (const it::log_row &r : rows) {
        std::string file = rig::read_text(r.path);
        if (file.find("Core file: " + agent.state + "/cores/") != std::string::npos) ++kept;
        else ADD_FAILURE() << r.text << ": " << file.substr(file.find("Core file"), 120);
    }
    EXPECT_EQ(kept, static_cast<int>(rows.size()));
}

} // namespace
