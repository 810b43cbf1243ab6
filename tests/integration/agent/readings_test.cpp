// Figures of a real agent against what /proc says of the same process at the same moment: the
// whole process's run time, the memory table's resident size against VmRSS, and what the
// physical form says when the agent may not read a process's proportional set size.
#include "harness.h"

#include <runview/host_transport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const char *const CONFIG = R"(
[[service]]
name = "still"
command = ["sleep", "3600"]
uuid = 41
)";

class ReadingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(it::start_agent(dir, CONFIG, agent)) << rig::read_text(dir.path + "/agent.log");
        ASSERT_TRUE(rig::wait_until([] { return get_service_pid("still", 0) > 1; }));
    }
    void TearDown() override { rig::stop_agent(agent); }
    rig::temp_dir dir{"rvagent-readings"};
    rig::agent_process agent;
};

const it::proc_row *find_pid(const std::vector<it::proc_row> &rows, pid_t pid) {
    for (const it::proc_row &r : rows) {
        if (r.pid == static_cast<uint32_t>(pid)) return &r;
    }
    return nullptr;
}

// stdout of this process into a file while it lives; what was written, on taking().
struct stdout_capture {
    int saved = -1;
    std::string path;
    explicit stdout_capture(const std::string &file) : path(file) {
        std::fflush(stdout);
        saved = dup(1);
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 1);
        close(fd);
    }
    std::string taking() {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        return rig::read_text(path);
    }
};

uint64_t vm_rss_kb(pid_t pid) {
    std::string status = rig::read_text("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

// Times scheduled, summed over the threads of /proc/PID/task.
uint64_t task_slices(pid_t pid) {
    uint64_t sum = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string s = rig::read_text(dir + "/" + e->d_name + "/schedstat");
        unsigned long long run = 0, wait = 0, slices = 0;
        if (std::sscanf(s.c_str(), "%llu %llu %llu", &run, &wait, &slices) == 3) sum += slices;
    }
    closedir(d);
    return sum;
}

// The run time of each thread of pid in milliseconds, from /proc/PID/task/*/schedstat.
std::vector<uint64_t> task_run_ms(pid_t pid) {
    std::vector<uint64_t> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        out.push_back(std::strtoull(rig::read_text(dir + "/" + e->d_name + "/schedstat").c_str(), nullptr, 10) / 1000000);
    }
    closedir(d);
    return out;
}

uint64_t least_of(const std::vector<uint64_t> &v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// Whether every thread of pid is stopped: a group stop reaches each thread on its own, the
// leader's state can read T while another thread still runs its last slice.
bool every_task_stopped(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool stopped = true, any = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string stat = rig::read_text(dir + "/" + e->d_name + "/stat");
        size_t paren = stat.rfind(')');
        any = true;
        stopped = stopped && paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
    }
    closedir(d);
    return any && stopped;
}

// A child of two threads that spin until it is killed.
struct two_spinners {
    pid_t pid = -1;
    two_spinners() {
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives a test that ended early
            auto spin = [] {
                for (std::atomic<unsigned long> n{0};; n.fetch_add(1, std::memory_order_relaxed)) {
                }
            };
            std::thread other(spin);
            spin();
        }
    }
    ~two_spinners() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    uint64_t ticks() const {
        return std::strtoull(it::stat_field(pid, 14).c_str(), nullptr, 10) +
               std::strtoull(it::stat_field(pid, 15).c_str(), nullptr, 10);
    }
};

TEST_F(ReadingsTest, RuntimeInvokedAndUsecsDescribeEveryThread) {
    two_spinners p;
    ASSERT_GT(p.pid, 0);
    long hz = sysconf(_SC_CLK_TCK);
    // A second of CPU or more, a quarter of one at least each thread's (on a busy host the two
    // need not run alike); then stopped, so that /proc and the listing see the same figures.
    ASSERT_TRUE(rig::wait_until([&] {
        return it::stat_field(p.pid, 20) == "2" && p.ticks() >= static_cast<uint64_t>(hz) &&
               least_of(task_run_ms(p.pid)) >= 250;
    }));
    kill(p.pid, SIGSTOP);
    ASSERT_TRUE(rig::wait_until([&] { return every_task_stopped(p.pid); }));
    uint64_t ms = p.ticks() * 1000 / static_cast<uint64_t>(hz);
    std::string main_sched = rig::read_text("/proc/" + std::to_string(p.pid) + "/schedstat");
    uint64_t main_ms = std::strtoull(main_sched.c_str(), nullptr, 10) / 1000000;
    uint64_t least_ms = least_of(task_run_ms(p.pid));
    for (uint32_t type : {2u, 3u}) {
        SCOPED_TRACE(type == 2 ? "CPU table" : "CPU table, sorted");
        std::vector<it::proc_row> rows = it::page_listing(type, 1);
        const it::proc_row *row = find_pid(rows, p.pid);
        ASSERT_NE(row, nullptr);
        EXPECT_NEAR(static_cast<double>(row->runtime_ms), static_cast<double>(ms), 0.02 * static_cast<double>(ms))
            << "utime + stime " << ms << " ms, the main thread alone " << main_ms << " ms";
        EXPECT_GT(row->runtime_ms, main_ms + least_ms / 2) << "more than the main thread's, by the other's";
        EXPECT_EQ(row->invoked, task_slices(p.pid));
        // uSecs is the run time per scheduling, of the same threads.
        ASSERT_GT(row->invoked, 0u);
        EXPECT_NEAR(static_cast<double>(row->usecs), 1000.0 * row->runtime_ms / row->invoked,
                    0.02 * row->usecs + 1000.0 / row->invoked);
    }
}

// A child that touched a few pages on every CPU it may run on, then sleeps: the kernel's quick
// per-CPU sum (stat's rss) lags its exact resident size then by most of those pages.
struct spread_toucher {
    pid_t pid = -1;
    spread_toucher() {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            cpu_set_t allowed;
            sched_getaffinity(0, sizeof allowed, &allowed);
            size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
            auto *mem = static_cast<char *>(mmap(nullptr, CPU_SETSIZE * 16 * page, PROT_READ | PROT_WRITE,
                                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            for (int cpu = 0; cpu < CPU_SETSIZE && mem != MAP_FAILED; ++cpu) {
                if (!CPU_ISSET(cpu, &allowed)) continue;
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                if (sched_setaffinity(0, sizeof one, &one) != 0) continue;
                for (size_t p = 0; p < 16; ++p) mem[(static_cast<size_t>(cpu) * 16 + p) * page] = 1;
            }
            (void)!write(ready[1], "r", 1);
            for (;;) pause();
        }
        close(ready[1]);
        char c;
        (void)!read(ready[0], &c, 1);
        close(ready[0]);
    }
    ~spread_toucher() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

TEST_F(ReadingsTest, MemoryRowsShowVmRssLikeThePhysicalFormAndPs) {
    spread_toucher p;
    ASSERT_GT(p.pid, 0);
    uint64_t before = vm_rss_kb(p.pid);
    std::vector<it::proc_row> rows = it::page_listing(4, 1);
    uint64_t after = vm_rss_kb(p.pid);
    ASSERT_EQ(before, after) << "a sleeping process keeps its size";
    uint64_t stat_kb = std::strtoull(it::stat_field(p.pid, 24).c_str(), nullptr, 10) *
                       static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
    const it::proc_row *row = find_pid(rows, p.pid);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->mem_used, before) << "stat's rss says " << stat_kb << " KiB";

    // The physical form's RSS of the same process is the same number, and so is ps's; an agent
    // that is root reads every Pss and has nothing to say.
    stdout_capture out(dir.file("console"));
    auto *block = static_cast<uint8_t *>(get_pid_mem_usage(p.pid, 0));
    EXPECT_EQ(out.taking(), "");
    ASSERT_NE(block, nullptr);
    uint32_t rss;
    std::memcpy(&rss, block + PID_MEM_USAGE_RSS_OFFSET, 4);
    std::free(block);
    EXPECT_EQ(rss, row->mem_used);
    rig::result ps = rig::run({"ps", "-o", "rss=", "-p", std::to_string(p.pid)});
    if (ps.status == 0) {
        EXPECT_EQ(std::strtoull(ps.out.c_str(), nullptr, 10), row->mem_used) << "ps's RSS";
    }
}

// An agent without root may not read the proportional set size of root's processes: Physical
// is then RSS, and the console says so, once; the row stays as the library prints it.
TEST(PhysicalMemoryTest, AnAgentWithoutRootSaysPhysicalIsRss) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start an agent as another user and own a process it may not read";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    rig::temp_dir dir("rvagent-nobody");
    ASSERT_EQ(chown(dir.path.c_str(), 65534, 65534), 0);
    rig::agent_process agent = rig::agent_in(dir.path);
    agent.config.clear();
    agent.wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::string err;
    ASSERT_TRUE(rig::start_agent(agent, err)) << err;
    // The shell trusts only an agent of its own user (or root): it asks as nobody too, about a
    // process of root's, this test's.
    pid_t roots = getpid();
    struct answer {
        int ok;
        uint32_t phys, rss;
    } got{};
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        close(fds[0]);
        answer a{};
        if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
            setresuid(65534, 65534, 65534) == 0) {
            rvp::transport_set_socket_path(agent.socket);
            stdout_capture out(dir.file("console"));
            uint8_t *first = static_cast<uint8_t *>(get_pid_mem_usage(roots, 0));
            uint8_t *second = static_cast<uint8_t *>(get_pid_mem_usage(roots, 0));
            out.taking();
            if (first != nullptr && second != nullptr) {
                a.ok = 1;
                std::memcpy(&a.phys, first + PID_MEM_USAGE_PHYSICAL_OFFSET, 4);
                std::memcpy(&a.rss, first + PID_MEM_USAGE_RSS_OFFSET, 4);
            }
            std::free(first);
            std::free(second);
        }
        ssize_t n = write(fds[1], &a, sizeof a);
        _exit(n == static_cast<ssize_t>(sizeof a) ? 0 : 1);
    }
    close(fds[1]);
    ASSERT_EQ(read(fds[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
    close(fds[0]);
    int status = 0;
    waitpid(kid, &status, 0);
    std::string console = rig::read_text(dir.file("console"));
    rig::stop_agent(agent);
    ASSERT_EQ(got.ok, 1) << "both answers came";
    uint32_t phys = got.phys, rss = got.rss;
    EXPECT_EQ(phys, rss);
    EXPECT_EQ(console, "% Physical is RSS for the processes whose proportional set size the agent may not "
                       "read (it runs without root)\n")
        << "once, however many rows";
}

} // namespace
