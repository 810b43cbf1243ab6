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

} // namespace
