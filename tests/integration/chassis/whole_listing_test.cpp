// A module's listing through rvsh is whole or fails aloud: a supervisor in slot 1 and one module
// agent in slot 2 on loopback (CURVE), the host swollen by 20,000 sleeping processes so that a
// listing takes several bulk answers (5,577 records each at the default max_message). Thirty
// shells at once, and a module stopped or killed mid-listing: each output holds every process or
// ends with "% output incomplete" naming the module and status 3, never a short table with 0.
#include "chassis_rig.h"
#include "modules_online.h"

#include <runview/host_transport.h>
#include <runview/platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

constexpr int SLOTS = 2;
constexpr int SLEEPERS = 20000;
constexpr int SHELLS = 30;
const char *const LINE = "show processes cpu module 2";
const char *const INCOMPLETE = "% output incomplete: module 2: ";

long read_long(const std::string &path) {
    std::ifstream in(path);
    long v = -1;
    in >> v;
    return v;
}

// Room for the sleepers beside what runs already, or why not. Not under the sanitizers: their
// agents are three times larger, and thirty listings of 20,000 rows at once outgrow the machine.
bool room_for_sleepers(std::string &why) {
#if defined(__SANITIZE_ADDRESS__)
    why = "a chassis of sanitized agents listing 20,000 processes to thirty shells at once outgrows the machine";
    return false;
#endif
    size_t now = rig::host_process_count();
    long pid_max = read_long("/proc/sys/kernel/pid_max");
    long threads_max = read_long("/proc/sys/kernel/threads-max");
    long need = static_cast<long>(now) + SLEEPERS + 5000;
    if (pid_max < need || threads_max < need) {
        why = "needs room for " + std::to_string(SLEEPERS) + " more processes (pid_max " + std::to_string(pid_max) +
              ", threads-max " + std::to_string(threads_max) + ", " + std::to_string(now) + " running)";
        return false;
    }
    return true;
}

// The bytes sent from the network namespace of process pid (its interfaces but loopback): with
// the module alone in its namespace, what it sent to the supervisor.
long sent_from(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/dev");
    long sent = -1;
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(':');
        if (colon == std::string::npos || line.find('|') != std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        std::istringstream fields(line.substr(colon + 1));
        long v[9] = {};
        for (long &x : v) fields >> x;
        if (name != "lo") sent = std::max(sent, 0L) + v[8];
    }
    return sent;
}

struct WholeListingTest : ::testing::Test {
    static rig::chassis *c;
    static rig::sleeper_group sleepers;
    static std::string skip_why, setup_err;

    static void SetUpTestSuite() {
        if (!room_for_sleepers(skip_why)) return;
        sleepers = rig::start_sleeper_group(SLEEPERS);
        c = new rig::chassis;
        // The module in a network namespace of its own, so that what it sent can be read.
        c->netns = rig::can_make_netns();
        std::string err;
        if (!rig::start(*c, {{2, 2}}, SLOTS, err)) setup_err = "chassis: " + err;
    }
    static void TearDownTestSuite() {
        if (c != nullptr) rig::stop(*c);
        delete c;
        c = nullptr;
        rig::stop_sleeper_group(sleepers);
    }
    void SetUp() override {
        if (!skip_why.empty()) GTEST_SKIP() << skip_why;
        ASSERT_TRUE(setup_err.empty()) << setup_err;
        ASSERT_EQ(sleepers.pids.size(), static_cast<size_t>(SLEEPERS));
        rvp::transport_set_socket_path(c->sup.socket);
        rig::node &m = *rig::module(*c, 2);
        if (m.pid <= 0) {
            std::string err;
            ASSERT_TRUE(rig::start_module(*c, m, err)) << err;
        }
        ASSERT_TRUE(rig::wait_until([] { return rig::modules_online({2}, SLOTS); })) << rig::read_text(c->sup.log);
        // The module's first CPU listing waits for its sampler to start: one whole listing here.
        ASSERT_TRUE(rig::wait_until([] {
            std::string out;
            return rig::run_rvsh(c->sup.socket, LINE, out) == 0;
        }, std::chrono::seconds(60)));
    }
};

rig::chassis *WholeListingTest::c = nullptr;
rig::sleeper_group WholeListingTest::sleepers;
std::string WholeListingTest::skip_why;
std::string WholeListingTest::setup_err;

// A complete output lists every sleeper, and as many rows as the host held while it ran,
// within what came and went meanwhile (sampled by the test); an incomplete one says so.
TEST_F(WholeListingTest, ConcurrentShellsEachGetTheWholeListingOrFailAloud) {
    std::atomic<bool> running{true};
    size_t least = rig::host_process_count(), most = least;
    std::thread sampler([&] {
        while (running.load()) {
            size_t n = rig::host_process_count();
            least = std::min(least, n);
            most = std::max(most, n);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<std::string> outs(SHELLS);
    std::vector<int> rcs(SHELLS);
    std::vector<std::thread> shells;
    for (int i = 0; i < SHELLS; ++i)
        shells.emplace_back([&, i] { rcs[i] = rig::run_rvsh(c->sup.socket, LINE, outs[i]); });
    for (std::thread &t : shells) t.join();
    running.store(false);
    sampler.join();
    const size_t churn = most - least + 50;
    int whole = 0, failed = 0;
    for (int i = 0; i < SHELLS; ++i) {
        SCOPED_TRACE("shell " + std::to_string(i));
        std::set<long> pids = rig::pids_in(outs[i]);
        if (rcs[i] == 3) {
            ++failed;
            EXPECT_NE(outs[i].find(INCOMPLETE), std::string::npos) << outs[i].substr(outs[i].size() - 2000);
            continue;
        }
        ++whole;
        ASSERT_EQ(rcs[i], 0) << outs[i].substr(0, 2000);
        EXPECT_EQ(outs[i].find("% output incomplete"), std::string::npos);
        EXPECT_GE(pids.size() + churn, least) << "rows against the host's " << least << " to " << most;
        EXPECT_LE(pids.size(), most + churn) << "rows against the host's " << least << " to " << most;
        for (pid_t s : sleepers.pids) ASSERT_EQ(pids.count(s), 1u) << "sleeper " << s << " missing";
    }
    std::printf("%d shells at once against %zu to %zu processes: %d whole, %d said incomplete (status 3)\n",
                SHELLS, least, most, whole, failed);
}

// The module stopped (SIGSTOP) or killed once its first bulk answer went out: the records
// already at the supervisor are shown, and the fetch of the next ones fails aloud.
TEST_F(WholeListingTest, ModuleStoppedOrKilledMidListingFailsAloud) {
    if (!c->netns) GTEST_SKIP() << "needs root and ip netns, to see the module's first answer go out";
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "module killed" : "module stopped by SIGSTOP");
        rig::node &m = *rig::module(*c, 2);
        long before = sent_from(m.pid);
        ASSERT_GE(before, 0);
        std::string out;
        int rc = rig::run_rvsh(c->sup.socket, LINE, out, [&] {
            // One bulk answer is about a megabyte; the next is asked for only once the shell has
            // paged its 5,577 records, one exchange each.
            rig::wait_until([&] { return sent_from(m.pid) - before > (512 << 10); }, std::chrono::seconds(30));
            if (killed)
                rig::kill_agent(m);
            else
                ::kill(m.pid, SIGSTOP);
        });
        std::set<long> pids = rig::pids_in(out);
        EXPECT_EQ(rc, 3) << pids.size() << " rows\n" << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
        EXPECT_NE(out.find(INCOMPLETE), std::string::npos);
        EXPECT_LT(pids.size(), static_cast<size_t>(SLEEPERS));
        if (!killed) {
            ::kill(m.pid, SIGCONT);
            ASSERT_TRUE(rig::wait_until([] { return rig::modules_online({2}, SLOTS); }));
        }
    }
}

} // namespace
