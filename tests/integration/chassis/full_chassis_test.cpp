// A full chassis: a supervisor and 254 module agents, every one in a network namespace of its own
// on one bridge (root), first on a clean network, then with slow, lossy and cut-off links. Skips
// without root, nftables or vde2 (scripts/setup.sh installs them).
#include "chassis_rig.h"

#include <runview/host_transport.h>
#include <runview/platform.h>
#include <runview/rv_errors.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace {

using clock_type = std::chrono::steady_clock;

// Under the sanitizers every agent is several times slower and about three times larger (255 of
// them would take some 9 GB): the chassis's behaviour is checked there on 64 slots, its time
// and memory only in the product's build, on all 255.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
constexpr int SLOTS = 64;
#else
constexpr bool SANITIZED = false;
constexpr int SLOTS = 255;
#endif
constexpr int PING_INTERVAL_MS = 1000;
constexpr int DEADLINE_MS = 2000;
constexpr double REPORT_WAIT_S = 1.0; // the report's own sleep before it asks the modules

// The links of the bad network: 50 +- 10 ms each way, 5 % of the packets lost each way, cut off.
const std::vector<int> DELAYED = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
const std::vector<int> LOSSY = {20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
const std::vector<int> CUT = {30, 31, 32, 33, 34};

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Every slot's mod_status in the supervisor's directory (index slot - 1), empty when unreadable.
std::vector<uint8_t> statuses() {
    std::vector<uint8_t> d(16u * SLOTS);
    if (pfm_get_all_modules_in_chassis(RV_NO_QUEUE, d.data(), SLOTS) != 0) return {};
    std::vector<uint8_t> s(SLOTS);
    for (int i = 0; i < SLOTS; ++i) s[i] = d[i * 16u + 5];
    return s;
}

// True when exactly the slots of down are not answering.
bool answering_except(const std::set<int> &down) {
    std::vector<uint8_t> s = statuses();
    if (s.empty()) return false;
    for (int slot = 1; slot <= SLOTS; ++slot)
        if ((s[slot - 1] == 1) == (down.count(slot) != 0)) return false;
    return true;
}

long rss_kib(pid_t pid) {
    std::string status = rig::read_text("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

std::vector<std::string> as_args(const char *what, const std::vector<int> &slots) {
    std::vector<std::string> args = {what};
    for (int s : slots) args.push_back(std::to_string(s));
    return args;
}

struct FullChassisTest : ::testing::Test {
    static rig::chassis *c;
    static std::string skip_why, setup_err;
    static double online_s; // from the supervisor's start until every module was seen answering

    static void SetUpTestSuite() {
        if (!rig::can_make_bridge(skip_why)) return;
        if (!rig::fit_host_limits(SLOTS, setup_err)) return;
        c = new rig::chassis;
        c->bridge = c->netns = true;
        // Each module its own host, as in a real chassis: its agent reads only its own /proc,
        // not the processes of 254 others (which made the report's time vary by half a second).
        c->pid_ns = rig::can_unshare_pid();
        c->deadline_ms = DEADLINE_MS;
        c->ping_interval_ms = c->ping_deadline_ms = PING_INTERVAL_MS;
        for (int s : DELAYED) c->link_of[s] = "delay=0"; // through wirefilter, slowed down later
        std::vector<std::pair<int, uint8_t>> modules;
        for (int s = 2; s <= SLOTS; ++s) modules.emplace_back(s, 2);
        if (!rig::start(*c, modules, SLOTS, setup_err)) {
            if (setup_err.empty()) setup_err = "the chassis did not come up";
            return;
        }
        rvp::transport_set_socket_path(c->sup.socket);
        if (rig::wait_until([] { return answering_except({}); }, std::chrono::seconds(60)))
            online_s = std::chrono::duration<double>(clock_type::now() - c->sup_started).count();
    }
    static void TearDownTestSuite() {
        if (c != nullptr) rig::stop(*c);
        delete c;
        c = nullptr;
    }
    void SetUp() override {
        if (!skip_why.empty()) GTEST_SKIP() << skip_why;
        ASSERT_TRUE(setup_err.empty()) << setup_err;
        rvp::transport_set_socket_path(c->sup.socket);
        ASSERT_TRUE(rig::wait_until([] { return answering_except({}); }))
            << rig::read_text(c->sup.log);
    }

    // The report through rvsh: its output, exit status and wall time.
    struct report {
        std::string out;
        int rc;
        double seconds;
    };
    static report module_report() {
        report r;
        auto t0 = clock_type::now();
        r.rc = rig::run_rvsh(c->sup.socket, "show system resources module all", r.out);
        r.seconds = seconds_since(t0);
        return r;
    }
};

rig::chassis *FullChassisTest::c = nullptr;
std::string FullChassisTest::skip_why;
std::string FullChassisTest::setup_err;
double FullChassisTest::online_s = -1;

TEST_F(FullChassisTest, EveryModuleAnswersAndTheReportHasARowForEach) {
    EXPECT_GE(online_s, 0.0) << "not every module was seen answering";
    // The best of three supervisor starts, as for the report below.
    double best_online = online_s < 0 ? 1e9 : online_s;
    for (int run = 1; run < 3 && !SANITIZED && best_online > 5.0; ++run) {
        rig::stop_agent(c->sup);
        std::string err;
        ASSERT_TRUE(rig::start_supervisor(*c, c->sup, SLOTS, "", {}, err)) << err;
        if (rig::wait_until([] { return answering_except({}); }, std::chrono::seconds(60)))
            best_online = std::min(best_online, seconds_since(c->sup_started));
    }
    if (!SANITIZED) {
        EXPECT_LE(best_online, 5.0) << "every module seen answering within 5 s of the supervisor's start";
    }
    EXPECT_EQ(pdb_get_max_slot(), static_cast<uint32_t>(SLOTS));

    // The best of three: the machine's load may slow one run, a fault slows them all.
    double best = 1e9;
    for (int run = 0; run < 3 && best > (SANITIZED ? 1e8 : 1.5); ++run) {
        report r = module_report();
        ASSERT_EQ(r.rc, 0) << r.out;
        for (int s = 1; s <= SLOTS; ++s) ASSERT_TRUE(rig::has_figures_row(r.out, s)) << s << "\n" << r.out;
        EXPECT_EQ(r.out.find("cmi req-resp"), std::string::npos) << r.out;
        best = std::min(best, r.seconds);
    }
    if (SANITIZED) return;
    EXPECT_LE(best, 1.5) << "the report of every module, its 1-second wait included";
    long rss = rss_kib(c->sup.pid);
    EXPECT_GT(rss, 0);
    EXPECT_LT(rss, 64 * 1024) << "the supervisor's RSS in KiB";
}

TEST_F(FullChassisTest, SlowAndLossyModulesAnswerCutOnesGiveErrorRowsAndAnswerOnceHealed) {
    std::string err;
    // Whatever the test's end, the network is clean again for the next one.
    struct restore {
        ~restore() {
            std::string e;
            rig::net(*c, as_args("heal", CUT), e);
            for (int s : DELAYED) rig::net(*c, {"set", std::to_string(s), "delay=0"}, e);
            for (int s : LOSSY) rig::net(*c, {"set", std::to_string(s), "loss=0"}, e);
        }
    } clean_again;
    for (int s : DELAYED) ASSERT_TRUE(rig::net(*c, {"set", std::to_string(s), "delay=50+10"}, err)) << err;
    for (int s : LOSSY) ASSERT_TRUE(rig::net(*c, {"set", std::to_string(s), "loss=5"}, err)) << err;
    ASSERT_TRUE(rig::net(*c, as_args("partition", CUT), err)) << err;
    const std::set<int> cut(CUT.begin(), CUT.end());
    ASSERT_TRUE(rig::wait_until([&] { return answering_except(cut); }))
        << "the cut modules seen not answering, every other one answering";

    // An exchange with a cut module that missed its ping fails at once, so that the report
    // is not held up a deadline per cut module.
    double best = 1e9;
    const double bound = DEADLINE_MS / 1000.0 + REPORT_WAIT_S;
    for (int run = 0; run < 2 && best > (SANITIZED ? 1e8 : bound); ++run) {
        report r = module_report();
        EXPECT_EQ(r.rc, 1) << r.out;
        for (int s = 1; s <= SLOTS; ++s) {
            SCOPED_TRACE("slot " + std::to_string(s));
            std::string error = "cmi req-resp with module " + std::to_string(s) + " ret ";
            if (cut.count(s)) {
                EXPECT_EQ(rig::count_of(r.out, error + std::to_string(RVE_MODULE_TIMEOUT)), 2)
                    << "its row in both tables\n" << r.out;
            } else {
                EXPECT_EQ(rig::count_of(r.out, error), 0) << r.out;
                EXPECT_TRUE(rig::has_figures_row(r.out, s)) << r.out;
            }
        }
        best = std::min(best, r.seconds);
    }
    if (!SANITIZED) {
        EXPECT_LE(best, bound) << "one deadline plus the report's wait";
    }

    ASSERT_TRUE(rig::net(*c, as_args("heal", CUT), err)) << err;
    auto healed = clock_type::now();
    ASSERT_TRUE(rig::wait_until([] { return answering_except({}); }))
        << "every module answering once healed\n" << rig::read_text(c->sup.log);
    EXPECT_LE(seconds_since(healed), 2.0 * PING_INTERVAL_MS / 1000.0)
        << "the healed modules seen answering within two ping intervals";
    uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
    for (int s : CUT) {
        void *rep = nullptr;
        uint32_t len = 0;
        uint8_t a[64] = {}, b[64] = {};
        EXPECT_EQ(cmi_remote_req_resp(3612, 1, nullptr, &rep, &len, a, b, 91,
                                      static_cast<uint32_t>(s) << 8 | 2, q, 5),
                  0)
            << "slot " << s << " answers its statistics again";
        std::free(rep);
    }
    if (q != RV_NO_QUEUE) mts_unbind(q, 0);
}

} // namespace
