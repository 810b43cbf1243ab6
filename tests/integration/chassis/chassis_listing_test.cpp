// Remote listings and a module that stops answering, over a chassis of real agents: a
// supervisor in slot 1 and module agents in slots 2 to 4 on loopback (CURVE), every agent in
// the host's PID namespace, so that a module lists the processes this test starts.
#include "chassis_rig.h"
#include "modules_online.h"

#include <runview/host_transport.h>
#include <runview/platform.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

constexpr int SLOTS = 4;
const std::vector<std::pair<int, uint8_t>> MODULES = {{2, 2}, {3, 2}, {4, 2}};
constexpr int SLEEPERS = 1200;
// The supervisor's messages are kept small, so that a listing of the host takes several bulk
// answers (348 records each) and the paging from one to the next is exercised.
constexpr const char *SUPERVISOR_TOML = "max_message = 65536\n";
// The supervisor's exchange deadline and ping deadline, generous for a loaded machine: a pong or
// an answer held up past its deadline takes the module for absent, and an absent module's
// exchanges fail at once until it answers a ping again (a listing of no rows where the test
// wants some). A module that is gone is what the tests here kill on purpose.
constexpr auto DEADLINE = std::chrono::milliseconds(4000);
constexpr int PING_DEADLINE_MS = 3000;

using clk = std::chrono::steady_clock;

uint32_t node_of(int slot) { return static_cast<uint32_t>(slot) << 8 | 2; }

struct page {
    int rc;
    std::vector<uint8_t> record;
};

// One GETNEXT of a listing through the platform, as the library asks it.
page get_next(uint32_t node, uint32_t info_type, uint32_t cursor_a, uint32_t cursor_b) {
    std::vector<uint8_t> req = rig::info_request(cursor_a, cursor_b, info_type);
    uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
    void *rep = nullptr;
    uint32_t len = static_cast<uint32_t>(req.size());
    uint8_t a[64] = {}, b[64] = {};
    int rc = cmi_remote_req_resp(OPCODE_PROC_INFO, REQ_GETNEXT, req.data(), &rep, &len, a, b, 91, node, q, 5);
    page p{rc, {}};
    if (rep != nullptr) {
        p.record.assign(static_cast<uint8_t *>(rep), static_cast<uint8_t *>(rep) + len);
        std::free(rep);
    }
    if (q != RV_NO_QUEUE) mts_unbind(q, 0);
    return p;
}

struct listing {
    std::vector<uint32_t> pids; // in the order paged
    int end_rc = 0;             // the code that ended it (0: its end)
    double slowest_s = 0;       // the longest single GETNEXT
};

// Pages a whole listing with the cursor of each record, as the library does; after is called
// with the number of records paged so far, before each next request.
listing page_all(uint32_t node, uint32_t info_type, const std::function<void(size_t)> &after = nullptr) {
    listing l;
    uint32_t ca = 0, cb = 0;
    for (int guard = 0; guard < 1000000; ++guard) {
        if (after) after(l.pids.size());
        auto t = clk::now();
        page p = get_next(node, info_type, ca, cb);
        l.slowest_s = std::max(l.slowest_s, std::chrono::duration<double>(clk::now() - t).count());
        if (p.rc != 0 || p.record.size() < PROC_INFO_REC_SIZE) {
            l.end_rc = p.rc;
            break;
        }
        ca = rvw::get_be32(p.record.data() + offsetof(proc_info_rec, cursor_key));
        cb = rvw::get_be32(p.record.data() + offsetof(proc_info_rec, pid));
        l.pids.push_back(cb);
    }
    return l;
}

bool online(const std::vector<int> &slots) { return rig::modules_online(slots, SLOTS); }

using rig::count_of;

struct ChassisListingTest : ::testing::Test {
    static rig::chassis *c;
    static std::vector<pid_t> sleepers;
    static std::string setup_err;

    static void SetUpTestSuite() {
        c = new rig::chassis;
        c->deadline_ms = static_cast<int>(DEADLINE.count());
        c->ping_deadline_ms = PING_DEADLINE_MS;
        sleepers = rig::start_sleepers(SLEEPERS);
        std::string err;
        if (!rig::start(*c, MODULES, SLOTS, err)) {
            setup_err = "chassis: " + err;
            return;
        }
        rig::stop_agent(c->sup);
        if (!rig::start_supervisor(*c, c->sup, SLOTS, SUPERVISOR_TOML, {}, err))
            setup_err = "supervisor: " + err;
    }
    static void TearDownTestSuite() {
        rig::stop(*c);
        delete c;
        c = nullptr;
        rig::stop_sleepers(sleepers);
    }
    void SetUp() override {
        ASSERT_TRUE(setup_err.empty()) << setup_err;
        ASSERT_EQ(sleepers.size(), static_cast<size_t>(SLEEPERS));
        rvp::transport_set_socket_path(c->sup.socket);
        for (rig::node &m : c->modules) {
            if (m.pid <= 0) {
                std::string err;
                ASSERT_TRUE(rig::start_module(*c, m, err)) << err;
            }
        }
        ASSERT_TRUE(rig::wait_until([] { return online({2, 3, 4}); })) << rig::read_text(c->sup.log);
        // A CPU table first, until one is answered, so that the listings of these tests do not
        // each meet a sampler just begun on a loaded host; what an operator's first table
        // meets is the test of a module started anew
        // (AModulesFirstCpuListingAnswersWithinTheDeadlineWhateverItsSampler).
        for (int slot : {2, 3, 4}) {
            ASSERT_TRUE(rig::wait_until([slot] { return get_next(node_of(slot), INFO_CPU, 0, 0).rc == 0; }))
                << "slot " << slot;
        }
    }
};

rig::chassis *ChassisListingTest::c = nullptr;
std::vector<pid_t> ChassisListingTest::sleepers;
std::string ChassisListingTest::setup_err;

TEST_F(ChassisListingTest, RemoteListingsHoldEveryProcessOnceInTheirOrder) {
    struct type_case {
        const char *name;
        uint32_t info_type;
        bool by_pid;
    };
    const type_case cases[] = {
        {"processes", INFO_PROCESSES, true},
        {"cpu", INFO_CPU, true},
        {"cpu sorted", INFO_CPU_SORTED, false},
        {"memory", INFO_MEMORY, true},
    };
    for (const type_case &k : cases) {
        SCOPED_TRACE(k.name);
        listing l = page_all(node_of(3), k.info_type);
        EXPECT_EQ(l.end_rc, 0) << syserr2str(l.end_rc);
        // More than several bulk answers' worth: the sleepers alone are 1,200.
        EXPECT_GT(l.pids.size(), static_cast<size_t>(SLEEPERS));
        std::map<uint32_t, int> seen;
        for (uint32_t pid : l.pids) ++seen[pid];
        for (const auto &[pid, n] : seen) ASSERT_EQ(n, 1) << "pid " << pid << " listed twice";
        for (pid_t s : sleepers) ASSERT_EQ(seen.count(static_cast<uint32_t>(s)), 1u) << "sleeper " << s;
        EXPECT_EQ(seen.count(static_cast<uint32_t>(rig::module(*c, 3)->pid)), 1u) << "the module's agent";
        if (k.by_pid) {
            for (size_t i = 1; i < l.pids.size(); ++i)
                ASSERT_LT(l.pids[i - 1], l.pids[i]) << "at row " << i;
        }
    }
}

TEST_F(ChassisListingTest, ShellListsAModulesProcessesInItsCpuTable) {
    std::string out;
    ASSERT_EQ(rig::run_rvsh(c->sup.socket, "show processes cpu module 2", out), 0) << out;
    std::set<long> pids = rig::pids_in(out);
    for (pid_t s : sleepers) ASSERT_EQ(pids.count(s), 1u) << "sleeper " << s << "\n" << out.substr(0, 2000);
    EXPECT_NE(out.find("CPU util"), std::string::npos) << "the module's summary after the table";
}

// An operator's first CPU table of a module meets its per-process sampling off: never asked for
// since the agent started, or stopped after the last table (cpu_sampling_idle_s). Either way
// the module answers within the deadline, the window of a second that its shares need included.
TEST_F(ChassisListingTest, AModulesFirstCpuListingAnswersWithinTheDeadlineWhateverItsSampler) {
    rig::node &m = *rig::module(*c, 3);
    rig::stop_agent(m);
    m.agent_toml = "cpu_sampling_idle_s = 1\n";
    std::string err;
    ASSERT_TRUE(rig::start_module(*c, m, err)) << err;
    ASSERT_TRUE(rig::wait_until([] { return online({3}); })) << rig::read_text(c->sup.log);
    // Never started: the first exchange of a CPU table.
    page first = get_next(node_of(3), INFO_CPU, 0, 0);
    ASSERT_EQ(first.rc, 0) << syserr2str(first.rc);
    EXPECT_GE(first.record.size(), PROC_INFO_REC_SIZE);
    // Stopped after that table: what this waits for is the setting's second itself (and the
    // tick that sees it); too short a wait would only try the sampling still on.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::string out;
    ASSERT_EQ(rig::run_rvsh(c->sup.socket, "show processes cpu module 3", out), 0) << out;
    EXPECT_NE(out.find("CPU util"), std::string::npos) << out.substr(0, 2000);
    EXPECT_EQ(out.find(syserr2str(RVE_MODULE_TIMEOUT)), std::string::npos) << out.substr(0, 2000);
    m.agent_toml.clear();
}

TEST_F(ChassisListingTest, ModuleKilledMidListingEndsItWithTheModuleTimeout) {
    rig::node &m = *rig::module(*c, 4);
    // The first bulk answer is held by the supervisor when the module dies; the listing goes
    // on from it, and the fetch of the next records fails as any exchange with a dead module.
    listing l = page_all(node_of(4), INFO_CPU, [&](size_t paged) {
        if (paged == 10) rig::kill_agent(m);
    });
    EXPECT_EQ(l.end_rc, RVE_MODULE_TIMEOUT) << syserr2str(l.end_rc);
    EXPECT_GE(l.pids.size(), 10u);
    EXPECT_LT(l.pids.size(), static_cast<size_t>(SLEEPERS)) << "it cannot have ended complete";
    EXPECT_LT(l.slowest_s, std::chrono::duration<double>(DEADLINE).count() + 1.0);
    std::set<uint32_t> distinct(l.pids.begin(), l.pids.end());
    EXPECT_EQ(distinct.size(), l.pids.size());
    // A new listing of the module fails the same way at once, and the others still answer.
    EXPECT_EQ(get_next(node_of(4), INFO_CPU, 0, 0).rc, RVE_MODULE_TIMEOUT);
    EXPECT_EQ(get_next(node_of(2), INFO_CPU, 0, 0).rc, 0);
}

// Thirty module reports at once while one module does not answer: each ends within one
// deadline of its one-second wait (and a second of slack), with that module's timeout rows,
// whether the module is gone (its port closed) or stopped (connected, never answering).
TEST_F(ChassisListingTest, ConcurrentReportsWithOneModuleStoppedEachEndWithinOneDeadline) {
    constexpr int REPORTS = 30;
    const std::string timeout_row = "cmi req-resp with module 3 ret " + std::to_string(RVE_MODULE_TIMEOUT);
    for (bool frozen : {false, true}) {
        SCOPED_TRACE(frozen ? "module stopped by SIGSTOP" : "module killed");
        rig::node &m = *rig::module(*c, 3);
        if (frozen)
            ASSERT_EQ(kill(m.pid, SIGSTOP), 0);
        else
            rig::kill_agent(m);
        std::vector<std::string> outs(REPORTS);
        std::vector<double> walls(REPORTS);
        std::vector<int> rcs(REPORTS);
        std::vector<std::thread> shells;
        for (int i = 0; i < REPORTS; ++i) {
            shells.emplace_back([&, i] {
                auto t = clk::now();
                rcs[i] = rig::run_rvsh(c->sup.socket, "show system resources module all", outs[i]);
                walls[i] = std::chrono::duration<double>(clk::now() - t).count();
            });
        }
        for (std::thread &t : shells) t.join();
        const double limit = 1.0 + std::chrono::duration<double>(DEADLINE).count() + 1.0;
        for (int i = 0; i < REPORTS; ++i) {
            SCOPED_TRACE("report " + std::to_string(i));
            EXPECT_EQ(rcs[i], 1) << outs[i];
            EXPECT_LE(walls[i], limit);
            EXPECT_EQ(count_of(outs[i], timeout_row), 2) << "its row in both tables\n" << outs[i];
            for (int other : {2, 4})
                EXPECT_EQ(count_of(outs[i], "cmi req-resp with module " + std::to_string(other)), 0)
                    << outs[i];
        }
        if (frozen) {
            kill(m.pid, SIGCONT);
            ASSERT_TRUE(rig::wait_until([] { return online({3}); }));
        } else {
            std::string err;
            ASSERT_TRUE(rig::start_module(*c, m, err)) << err;
            ASSERT_TRUE(rig::wait_until([] { return online({3}); }));
        }
    }
}

} // namespace
