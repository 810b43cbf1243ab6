// The snapshot handlers run for real, with stand-ins for top, head and ps first on PATH that
// record each run (name, time, arguments) into a file of the test's own.
#include "context_builder.h"
#include "platform_double.h"

#include <gtest/gtest.h>
#include <runview.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(__FILE__).parent_path() / "fixtures";

struct run_record {
    std::string tool;
    double time;
    std::string args;
};

class SnapshotTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dbl::reset();
        char templ[] = "/tmp/rv_snapshot_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        record = dir / "runs";
        const char *path = std::getenv("PATH");
        old_path = path != nullptr ? path : "";
        setenv("PATH", (kFixtures.string() + ":" + old_path).c_str(), 1);
        setenv("RV_SNAPSHOT_RECORD", record.c_str(), 1);
    }

    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        unsetenv("RV_SNAPSHOT_RECORD");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::vector<run_record> runs() const {
        std::vector<run_record> out;
        std::ifstream in(record);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            run_record r;
            fields >> r.tool >> r.time;
            std::getline(fields >> std::ws, r.args);
            out.push_back(r);
        }
        return out;
    }

    std::vector<run_record> runs_of(const std::string &tool) const {
        std::vector<run_record> out;
        for (const run_record &r : runs())
            if (r.tool == tool) out.push_back(r);
        return out;
    }

    fs::path dir, record;
    std::string old_path;
};

struct once_case {
    const char *name;
    std::vector<uint32_t> intervals;
};

class CpuSnapshotOnceTest : public SnapshotTest, public ::testing::WithParamInterface<once_case> {};

// Without a non-zero last interval the command runs once and the handler returns.
TEST_P(CpuSnapshotOnceTest, RunsOnce) {
    test::context ctx;
    for (uint32_t v : GetParam().intervals) ctx.add(PARAM_INTERVAL, v);
    dbl::capture cap;
    dbl::capture_start(cap);
    int rc = runview_cli_show_internal_proc_cpu(ctx.get());
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "top stand-in output\n");
    auto top = runs_of("top");
    auto head = runs_of("head");
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].args, "n 1 b");
    ASSERT_EQ(head.size(), 1u);
    EXPECT_EQ(head[0].args, "-n 20");
    EXPECT_TRUE(dbl::S().sleeps.empty());
}

INSTANTIATE_TEST_SUITE_P(Intervals, CpuSnapshotOnceTest,
                         ::testing::Values(once_case{"none", {}}, once_case{"zero", {0}},
                                           once_case{"last_zero_wins", {5, 0}}),
                         [](const auto &info) { return std::string(info.param.name); });

struct repeat_case {
    const char *name;
    std::vector<uint32_t> intervals;
};

class CpuSnapshotRepeatTest : public SnapshotTest, public ::testing::WithParamInterface<repeat_case> {};

// With an interval the handler never returns: it runs in a child that is stopped from outside
// once two passes have been recorded. With intervals 100 and 1 the second pass can only come
// within the deadline when the last one counts.
TEST_P(CpuSnapshotRepeatTest, RepeatsAtTheLastIntervalUntilStopped) {
    test::context ctx;
    for (uint32_t v : GetParam().intervals) ctx.add(PARAM_INTERVAL, v);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setpgid(0, 0);
        std::freopen("/dev/null", "w", stdout);
        dbl::S().real_sleep = true;
        runview_cli_show_internal_proc_cpu(ctx.get());
        _exit(3); // never reached: the loop has no end
    }
    setpgid(child, child); // both sides, so the group exists before it is killed

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (runs_of("top").size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int status = 0;
    pid_t done = waitpid(child, &status, WNOHANG);
    kill(-child, SIGKILL); // the child and any stand-in it is running
    if (done == 0) waitpid(child, &status, 0);

    EXPECT_EQ(done, 0) << "the handler returned or died on its own";
    auto top = runs_of("top");
    ASSERT_GE(top.size(), 2u) << "no second pass within 30 s";
    EXPECT_EQ(top[0].args, "n 1 b");
    EXPECT_EQ(top[1].args, "n 1 b");
    // the pause of one second lies between the passes
    EXPECT_GE(top[1].time - top[0].time, 1.0);
    EXPECT_GE(runs_of("head").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Intervals, CpuSnapshotRepeatTest,
                         ::testing::Values(repeat_case{"one", {1}}, repeat_case{"last_of_two_wins", {100, 1}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SnapshotTest, MemorySnapshotRunsPsOnceWhateverTheParameters) {
    test::context ctx;
    ctx.add(PARAM_INTERVAL, 5).vdc(3);
    dbl::capture cap;
    dbl::capture_start(cap);
    int rc = runview_cli_show_internal_proc_mem(ctx.get());
    auto [out, err] = dbl::capture_stop(cap);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "ps stand-in output\n");
    auto ps = runs_of("ps");
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].args, "-ae -o pid,tname,stat,time,majflt,trs,rss,vsz,pmem,args --sort -rss");
    EXPECT_TRUE(dbl::S().sleeps.empty());
    EXPECT_TRUE(dbl::S().sends.empty());
}

} // namespace
