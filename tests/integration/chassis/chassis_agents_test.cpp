// A chassis of real agents: a supervisor in slot 1 and module agents in slots 2 to 5 (slot 6
// empty), asked through the platform's calls and through the library's handlers.
#include "chassis_rig.h"
#include "modules_online.h"

#include <runview/host_transport.h>
#include <runview/platform.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <set>
#include <thread>

namespace {

constexpr int SLOTS = 6;
const std::vector<std::pair<int, uint8_t>> MODULES = {{2, 2}, {3, 2}, {4, 3}, {5, 2}};

// The slot goes in from bit 8 up, with 2 in the low byte for a module: slot 3 gives 0x0302.
uint32_t node_of(int slot) { return static_cast<uint32_t>(slot) << 8 | 2; }

struct exchange_result {
    int rc;
    std::vector<uint8_t> body;
};

// Sends one request and collects its reply. len goes in as the request's length and is read back
// as the reply's, so the body is copied by the new value; it stays empty when no reply was given.
exchange_result remote(uint32_t opcode, uint32_t kind, const void *req, uint32_t len,
                       uint32_t node) {
    uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
    void *rep = nullptr;
    uint8_t a[64] = {}, b[64] = {};
    int rc = cmi_remote_req_resp(opcode, kind, req, &rep, &len, a, b, 91, node, q, 5);
    exchange_result r{rc, {}};
    if (rep != nullptr) {
        r.body.assign(static_cast<uint8_t *>(rep), static_cast<uint8_t *>(rep) + len);
        // The call allocates the reply and leaves it to the caller, so it is freed here once
        // copied.
        std::free(rep);
    }
    if (q != RV_NO_QUEUE) mts_unbind(q, 0);
    return r;
}

exchange_result stats_of(uint32_t node) { return remote(3612, 1, nullptr, 0, node); }

// The process names of a node's listing, paged with the cursor as the library pages it.
std::set<std::string> process_names(uint32_t node) {
    std::set<std::string> names;
    // The cursor starts at zero and both its words are taken from each reply, so the next request
    // carries on from the record just read. The guard bounds the loop should the cursor never
    // reach an end.
    uint32_t ca = 0, cb = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        uint8_t req[80] = {};
        rvw::put_be32(req, ca);
        rvw::put_be32(req + 4, cb);
        rvw::put_be32(req + 8, 2);
        rvw::put_be32(req + 12, 1);
        exchange_result r = remote(3621, 2, req, sizeof(req), node);
        // An error and a short record both end the walk, so a node that does not answer gives an
        // empty set and no failure here; the caller notices by the names it misses.
        if (r.rc != 0 || r.body.size() < 188) break;
        // The name field is 64 bytes from offset 40; strnlen keeps a name that fills it without a
        // terminator from running on into what follows.
        names.insert(std::string(reinterpret_cast<const char *>(r.body.data() + 40),
                                 strnlen(reinterpret_cast<const char *>(r.body.data() + 40), 64)));
        ca = rvw::get_be32(r.body.data() + 4);
        cb = rvw::get_be32(r.body.data() + 8);
    }
    return names;
}

std::vector<uint8_t> directory() {
    // The 0xEE fill makes an entry that the call left unwritten differ from the types and states
    // the tests expect, where zeros could pass for the type of an empty slot.
    std::vector<uint8_t> d(16u * SLOTS, 0xEE);
    int rc = pfm_get_all_modules_in_chassis(RV_NO_QUEUE, d.data(), SLOTS);
    EXPECT_EQ(rc, 0) << syserr2str(rc);
    return d;
}

using rig::count_of;

bool online(const std::vector<int> &slots) { return rig::modules_online(slots, SLOTS); }
using rig::has_figures_row;

// The chassis is started once and shared by the tests, so one of them may kill a module because
// SetUp starts it again for the next. The members are static since the suite-level functions run
// without a test object.
struct ChassisAgentsTest : ::testing::Test {
    static rig::chassis *c;
    static std::string setup_err;

    static void SetUpTestSuite() {
        c = new rig::chassis;
        c->pid_ns = rig::can_unshare_pid();
        // The failure is kept as text and reported by each test's SetUp. An empty text means
        // success there, so "failed" stands in when start gave no reason.
        if (!rig::start(*c, MODULES, SLOTS, setup_err) && setup_err.empty()) setup_err = "failed";
    }
    static void TearDownTestSuite() {
        rig::stop(*c);
        delete c;
        c = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(setup_err.empty()) << setup_err;
        // Set anew for each test, since one that left early at an ASSERT may have left the library
        // pointed at a supervisor of its own.
        use(c->sup);
        // Every test starts from a whole chassis whose modules the supervisor has seen answer.
        for (rig::node &m : c->modules) {
            if (m.pid <= 0) {
                std::string err;
                ASSERT_TRUE(rig::start_module(*c, m, err)) << err;
            }
        }
        ASSERT_TRUE(rig::wait_until([] { return online({2, 3, 4, 5}); }))
            << rig::read_text(c->sup.log);
    }
    static void use(const rig::node &sup) { rvp::transport_set_socket_path(sup.socket); }

    // Another supervisor of the same modules (the modules admit only the first one's key unless
    // own_keys is false).
    rig::node second_supervisor(const std::string &name, bool own_keys) {
        // Starts as a copy and replaces what must not be shared: the pid, so that it does not
        // stand for the first supervisor's process, and the folder, socket, configuration, log and
        // state. With own_keys false the first one's key files stay, and those the modules admit.
        rig::node s = c->sup;
        s.pid = -1;
        s.dir = c->dir + "/" + name;
        std::filesystem::create_directories(s.dir);
        s.socket = s.dir + "/agent.sock";
        s.config = s.dir + "/agent.toml";
        s.log = s.dir + "/agent.log";
        s.state = s.dir + "/state"; // one agent per state directory
        if (own_keys) {
            std::string err;
            s.pub = s.dir + "/" + name + ".pub";
            s.sec = s.dir + "/" + name + ".key";
            EXPECT_TRUE(rig::keygen(s.dir + "/" + name, s.key, err)) << err;
        }
        return s;
    }
};

rig::chassis *ChassisAgentsTest::c = nullptr;
std::string ChassisAgentsTest::setup_err;

TEST_F(ChassisAgentsTest, DirectoryComesFromTheConfigurationAndEachModulesLiveness) {
    EXPECT_EQ(pdb_get_max_slot(), static_cast<uint32_t>(SLOTS));
    EXPECT_EQ(libutils_vchassis_tor(), 0);
    std::vector<uint8_t> d = directory();
    const uint8_t want_type[SLOTS] = {1, 2, 2, 3, 2, 0};
    for (int s = 1; s <= SLOTS; ++s) {
        SCOPED_TRACE("slot " + std::to_string(s));
        const uint8_t *e = d.data() + (s - 1) * 16;
        EXPECT_EQ(e[0], want_type[s - 1]);
        // Byte 4 is 1 for a filled slot and 0 for the empty one. Byte 5 is the state, 1 while the
        // slot answers and 5 when it does not; killing module 3 turns its byte to 5 in a later
        // test.
        EXPECT_EQ(e[4], s <= 5 ? 1 : 0);
        EXPECT_EQ(e[5], s <= 5 ? 1 : 5);
    }
}

TEST_F(ChassisAgentsTest, EachModuleAnswersForItself) {
    for (auto [slot, type] : MODULES) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        exchange_result r = stats_of(node_of(slot));
        ASSERT_EQ(r.rc, 0) << syserr2str(r.rc);
        ASSERT_EQ(r.body.size(), 144u);
        EXPECT_GT(rvw::get_be32(r.body.data() + 96), 0u) << "mem_total_kb";
        std::set<std::string> names = process_names(node_of(slot));
        EXPECT_TRUE(names.count("rvagent")) << "the module's own agent is in its list";
        // Without PID namespaces the modules share the host's process list and each would show the
        // others' mark processes, so the check holds just in this case.
        if (c->pid_ns) {
            // Each module runs in a PID namespace of its own: its list is its own.
            for (auto [other, t] : MODULES)
                EXPECT_EQ(names.count("mark" + std::to_string(other)), other == slot ? 1u : 0u)
                    << other;
        }
    }
}

TEST_F(ChassisAgentsTest, WrongAddressesFailWithTheirOwnCodesAndTexts) {
    struct addr_case {
        const char *name;
        uint32_t node;
        int code;
    };
    // The last address is slot 3 with 1 in the low byte where node_of gives 2: a slot that is
    // filled, asked for as the wrong kind.
    const addr_case cases[] = {
        {"empty slot", node_of(6), RVE_SLOT_EMPTY},
        {"slot above the chassis", node_of(9), RVE_NO_SUCH_NODE},
        {"supervisor kind for a line card", 0x0301, RVE_NO_SUCH_NODE},
    };
    // The three cases give two codes, as two of them share RVE_NO_SUCH_NODE; with the two codes
    // added below the set must come to 4 texts. Two codes with the same text would make it
    // smaller.
    std::set<std::string> texts;
    for (const addr_case &k : cases) {
        SCOPED_TRACE(k.name);
        exchange_result r = stats_of(k.node);
        EXPECT_EQ(r.rc, k.code);
        EXPECT_TRUE(r.body.empty());
        texts.insert(syserr2str(r.rc));
    }
    for (int code : {RVE_MODULE_TIMEOUT, RVE_MODULE_REFUSED}) texts.insert(syserr2str(code));
    EXPECT_EQ(texts.size(), 4u) << "every failure has a text of its own";
    for (const std::string &t : texts) EXPECT_FALSE(t.empty());
}

TEST_F(ChassisAgentsTest, ModuleReportHasARowPerModuleWithItsFigures) {
    std::string out;
    ASSERT_EQ(rig::run_rvsh(c->sup.socket, "show system resources module all", out),
              0)
        << out;
    EXPECT_NE(out.find("CPU Resources:"), std::string::npos) << out;
    for (int s = 1; s <= 5; ++s) EXPECT_TRUE(has_figures_row(out, s)) << s << "\n" << out;
    EXPECT_FALSE(has_figures_row(out, 6)) << out;
    EXPECT_EQ(out.find("cmi req-resp"), std::string::npos) << out;
}

TEST_F(ChassisAgentsTest, ProcessCpuOfOneModuleListsThatModulesProcesses) {
    std::string out;
    ASSERT_EQ(rig::run_rvsh(c->sup.socket, "show processes cpu module 3", out), 0)
        << out;
    EXPECT_NE(out.find("Runtime(ms)"), std::string::npos) << out;
    EXPECT_NE(out.find("rvagent"), std::string::npos) << out;
    if (c->pid_ns) {
        EXPECT_NE(out.find("mark3"), std::string::npos) << out;
        EXPECT_EQ(out.find("mark2"), std::string::npos) << out;
    }
    // The supervisor's own slot and the empty one are refused as the handler says.
    ASSERT_EQ(rig::run_rvsh(c->sup.socket, "show processes cpu module 1", out), 1);
    EXPECT_NE(out.find("Not a valid LC module number"), std::string::npos) << out;
    ASSERT_EQ(rig::run_rvsh(c->sup.socket, "show processes cpu module 6", out), 1);
    EXPECT_NE(out.find("module 6 is absent"), std::string::npos) << out;
}

TEST_F(ChassisAgentsTest, ModuleKilledMidReportGivesItsErrorRowsThenAnswersAfterRestart) {
    rig::node &m3 = *rig::module(*c, 3);
    std::string out;
    // The report sleeps a second before it asks the modules; the module dies meanwhile.
    int rc = rig::run_rvsh(c->sup.socket, "show system resources module all", out, [&] {
                                  std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                  rig::kill_agent(m3);
                              });
    EXPECT_EQ(rc, 1) << out;
    // errno as the platform sets it for a timeout, and the shell's one line naming both numbers.
    std::string error = "cmi req-resp with module 3 ret " + std::to_string(RVE_MODULE_TIMEOUT) +
                        ", errnum " + std::to_string(ETIMEDOUT);
    EXPECT_EQ(count_of(out, error), 2) << "its row in both tables\n" << out;
    EXPECT_EQ(count_of(out, "% module 3 failed: the module did not answer in time (ret " +
                                std::to_string(RVE_MODULE_TIMEOUT) + " is 0x4000000a, errnum " +
                                std::to_string(ETIMEDOUT) + " is ETIMEDOUT)\n"),
              1)
        << out;
    for (int s : {1, 2, 4, 5}) EXPECT_TRUE(has_figures_row(out, s)) << s << "\n" << out;
    exchange_result r = stats_of(node_of(3));
    EXPECT_EQ(r.rc, RVE_MODULE_TIMEOUT) << syserr2str(r.rc);
    EXPECT_TRUE(rig::wait_until([] { return directory()[2 * 16 + 5] == MODULE_DOWN; }));
    EXPECT_EQ(stats_of(node_of(4)).rc, 0) << "the other modules still answer";
    // A configured module that is down is not "absent": the table is asked for, the shell says
    // why it failed, and the table cut short exits as every incomplete output does.
    EXPECT_EQ(rig::run_rvsh(c->sup.socket, "show processes cpu module 3", out), 3) << out;
    EXPECT_EQ(out.find("is absent"), std::string::npos) << out;
    EXPECT_NE(out.find("% module 3 failed: the module did not answer in time"), std::string::npos) << out;

    std::string err;
    ASSERT_TRUE(rig::start_module(*c, m3, err)) << err;
    ASSERT_TRUE(rig::wait_until([] { return online({3}); }));
    EXPECT_EQ(stats_of(node_of(3)).rc, 0);
    EXPECT_EQ(rig::run_rvsh(c->sup.socket, "show system resources module all", out),
              0)
        << out;
    EXPECT_TRUE(has_figures_row(out, 3)) << out;
    // The supervisor's log has the loss and the return, once each.
    std::string back = "slot 3: the module at " + m3.endpoint + " answers again";
    std::string log;
    EXPECT_TRUE(rig::wait_until([&] { return count_of(log = rig::read_text(c->sup.log), back) != 0; })) << log;
    EXPECT_EQ(count_of(log, "slot 3: the module at " + m3.endpoint + " stopped answering"), 1) << log;
    EXPECT_EQ(count_of(log, back), 1) << log;
}

TEST_F(ChassisAgentsTest, KeysOutsideEitherConfigurationAreRefused) {
    // This supervisor expects another key in slot 5 than the module holds.
    rig::node wrong_key = second_supervisor("sup-wrongkey", false);
    std::string other_key, err;
    ASSERT_TRUE(rig::keygen(wrong_key.dir + "/other", other_key, err)) << err;
    ASSERT_TRUE(rig::start_supervisor(*c, wrong_key, SLOTS, "", {{5, other_key}}, err)) << err;
    // This one is configured right, but no module admits its key.
    rig::node stranger = second_supervisor("sup-stranger", true);
    ASSERT_TRUE(rig::start_supervisor(*c, stranger, SLOTS, "", {}, err)) << err;

    use(wrong_key);
    EXPECT_EQ(stats_of(node_of(5)).rc, RVE_MODULE_REFUSED);
    EXPECT_EQ(stats_of(node_of(3)).rc, 0);
    std::string out;
    // Under load the pinger's view of the refusal may lag one exchange (it is taken from the
    // pinger's own connection), and that report says "timeout": the report is asked again until
    // the refusal shows, which it must within the deadline.
    std::string refused_row = "cmi req-resp with module 5 ret " + std::to_string(RVE_MODULE_REFUSED) +
                              ", errnum " + std::to_string(EACCES);
    int status = 0;
    EXPECT_TRUE(rig::wait_until([&] {
        status = rig::run_rvsh(wrong_key.socket, "show system resources module all", out);
        return count_of(out, refused_row) == 2;
    })) << out;
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("% module 5 failed: the module's key was refused (ret " +
                       std::to_string(RVE_MODULE_REFUSED) + " is 0x4000000b, errnum " +
                       std::to_string(EACCES) + " is EACCES)\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(has_figures_row(out, 4)) << out;
    use(stranger);
    for (auto [slot, type] : MODULES) EXPECT_EQ(stats_of(node_of(slot)).rc, RVE_MODULE_REFUSED) << slot;
    EXPECT_NE(rig::read_text(rig::module(*c, 2)->log).find("refused a peer"), std::string::npos);
    rig::stop_agent(wrong_key);
    rig::stop_agent(stranger);
    use(c->sup);
}

TEST_F(ChassisAgentsTest, VchassisLeavesSlotTwoOutOfTheModuleReport) {
    rig::node v = second_supervisor("sup-vchassis", false);
    std::string err;
    ASSERT_TRUE(rig::start_supervisor(*c, v, SLOTS, "vchassis = true\n", {}, err)) << err;
    use(v);
    EXPECT_NE(libutils_vchassis_tor(), 0);
    // Slot 2 is online at this point, so its absence from the report comes from the vchassis
    // setting and not from a module that is down.
    ASSERT_TRUE(rig::wait_until([] { return online({2, 3, 4, 5}); }));
    std::string out;
    EXPECT_EQ(rig::run_rvsh(v.socket, "show system resources module all", out),
              0)
        << out;
    EXPECT_FALSE(has_figures_row(out, 2)) << out;
    EXPECT_EQ(out.find("module 2"), std::string::npos) << out;
    for (int s : {1, 3, 4, 5}) EXPECT_TRUE(has_figures_row(out, s)) << s << "\n" << out;
    rig::stop_agent(v);
    use(c->sup);
}

// The same chassis with each module in a network namespace of its own, reached at its own
// address over a veth pair.
struct ChassisNetnsTest : ::testing::Test {
    rig::chassis c;
    void SetUp() override {
        // GoogleTest still calls TearDown after a skip in SetUp, so rig::stop must cope with a
        // chassis that was never started.
        if (!rig::can_make_netns()) GTEST_SKIP() << "needs root and ip netns";
        c.netns = true;
        c.pid_ns = rig::can_unshare_pid();
        std::string err;
        ASSERT_TRUE(rig::start(c, MODULES, SLOTS, err)) << err;
        rvp::transport_set_socket_path(c.sup.socket);
    }
    void TearDown() override { rig::stop(c); }
};

TEST_F(ChassisNetnsTest, ModulesAtTheirOwnAddressesAnswer) {
    // Without this check, modules listening on a loopback address would pass the test without the
    // veth pairs being crossed.
    for (const rig::node &m : c.modules)
        EXPECT_NE(m.endpoint.find("tcp://10."), std::string::npos) << m.endpoint;
    ASSERT_TRUE(rig::wait_until([] { return online({2, 3, 4, 5}); }))
        << rig::read_text(c.sup.log);
    for (auto [slot, type] : MODULES) {
        exchange_result r = stats_of(node_of(slot));
        EXPECT_EQ(r.rc, 0) << slot << ": " << syserr2str(r.rc);
        EXPECT_EQ(r.body.size(), 144u);
    }
    std::string out;
    EXPECT_EQ(rig::run_rvsh(c.sup.socket, "show system resources module all", out),
              0)
        << out;
    for (int s = 1; s <= 5; ++s) EXPECT_TRUE(has_figures_row(out, s)) << s << "\n" << out;
    // With its agent killed, a module at its own address must fail with the same code as one on
    // the shared chassis.
    rig::kill_agent(*rig::module(c, 4));
    EXPECT_EQ(stats_of(node_of(4)).rc, RVE_MODULE_TIMEOUT);
}

} // namespace
