// A redundant pair of supervisors (slots 1 and 2) over line cards in slots 3 to 5, all real
// agents on loopback: each agent answers its true role, the standby takes over when the active
// dies and keeps the role when the old active returns, a partition never gives two actives, and
// show cores gathers the cores of the chassis on the active supervisor.
#include "chassis_rig.h"
#include "modules_online.h"

#include <runview/host_transport.h>
#include <runview/platform.h>
#include <runview/records.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

constexpr int SLOTS = 6;
constexpr int LEASE_MS = 900;
constexpr int PING_INTERVAL_MS = 300; // as the rig configures a pair
constexpr int PING_DEADLINE_MS = 250;
const std::vector<std::pair<int, uint8_t>> MODULES = {{3, 2}, {4, 2}, {5, 2}};

rvp::agent_role role_of(const rig::node &n) {
    rvp::transport_set_socket_path(n.socket);
    rvp::agent_role r{};
    if (rvp::transport_get_role(&r) != 0) r = {99, 99, 0};
    return r;
}
uint32_t sup_state_of(const rig::node &n) { return role_of(n).sup_state; }

// Whether the supervisor n sees every slot from 1 to 5 answering.
bool sees_all(const rig::node &n) {
    rvp::transport_set_socket_path(n.socket);
    return rig::modules_online({1, 2, 3, 4, 5}, SLOTS);
}

using rig::count_of;

// A row of the module report's CPU table for slot: the slot right-aligned in 24, then numbers.
bool has_cpu_row(const std::string &out, int slot) {
    std::string num = std::to_string(slot);
    std::string lead = std::string(24 - num.size(), ' ') + num + " ";
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(lead, 0) == 0 && line.find("ret") == std::string::npos) return true;
    return false;
}

// The spans during which an agent was the active supervisor, from its log's role lines (the
// steady clock is the host's monotonic clock, the same in every process).
struct span {
    long long from, to;
};
long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
}

// From log text; a span still open at the end ends at open_end (now, or when the agent was
// killed).
std::vector<span> active_spans(const std::string &log, long long open_end) {
    std::vector<span> out;
    std::istringstream lines(log);
    const std::string up = "now the active supervisor (steady ", down = "now a standby supervisor (steady ";
    for (std::string line; std::getline(lines, line);) {
        size_t at;
        if ((at = line.find(up)) != std::string::npos) {
            out.push_back({std::stoll(line.substr(at + up.size())), -1});
        } else if ((at = line.find(down)) != std::string::npos && !out.empty() && out.back().to < 0) {
            out.back().to = std::stoll(line.substr(at + down.size()));
        }
    }
    for (span &s : out)
        if (s.to < 0) s.to = open_end;
    return out;
}
std::vector<span> active_spans(const rig::node &n) { return active_spans(rig::read_text(n.log), now_ns()); }

// No instant at which both were active.
::testing::AssertionResult never_both_active(const std::vector<span> &a, const std::vector<span> &b) {
    for (const span &x : a)
        for (const span &y : b)
            if (x.from < y.to && y.from < x.to)
                return ::testing::AssertionFailure()
                       << "both active from " << std::max(x.from, y.from) << " to " << std::min(x.to, y.to) << " ns";
    return ::testing::AssertionSuccess();
}
::testing::AssertionResult never_both_active(const rig::node &a, const rig::node &b) {
    return never_both_active(active_spans(a), active_spans(b));
}

// Samples both roles for a while; true when every sample had at most one active.
bool sample_roles(const rig::node &a, const rig::node &b, milliseconds how_long, int &a_active, int &b_active) {
    a_active = b_active = 0;
    bool ok = true;
    for (auto end = steady::now() + how_long; steady::now() < end;) {
        bool x = sup_state_of(a) == 1, y = sup_state_of(b) == 1;
        a_active += x;
        b_active += y;
        ok = ok && !(x && y);
        std::this_thread::sleep_for(milliseconds(20));
    }
    return ok;
}

// nftables rules of this test's own table, dropping traffic between loopback addresses.
struct partition {
    std::string table = "rvpair" + std::to_string(getpid());
    bool made = false;
    bool add(const std::string &rule) {
        if (!made) {
            if (rig::run({"nft", "add", "table", "inet", table}).status != 0 ||
                rig::run({"nft", "add", "chain", "inet", table, "out",
                          "{ type filter hook output priority 0 ; policy accept ; }"})
                        .status != 0)
                return false;
            made = true;
        }
        std::vector<std::string> argv = {"nft", "add", "rule", "inet", table, "out"};
        std::istringstream words(rule);
        for (std::string w; words >> w;) argv.push_back(w);
        return rig::run(argv).status == 0;
    }
    // Both directions between two addresses (with a port on the second, when given).
    bool cut(const std::string &x, const std::string &y, int y_port = 0) {
        std::string port = y_port != 0 ? std::to_string(y_port) : "";
        return add("ip saddr " + x + " ip daddr " + y + (y_port ? " tcp dport " + port : "") + " drop") &&
               add("ip saddr " + y + " ip daddr " + x + (y_port ? " tcp sport " + port : "") + " drop");
    }
    void heal() {
        if (made) rig::run({"nft", "delete", "table", "inet", table});
        made = false;
    }
    ~partition() { heal(); }
};

bool can_partition() {
    if (geteuid() != 0) return false;
    partition p;
    return p.add("ip saddr 127.0.0.250 drop");
}

int port_of(const std::string &endpoint) { return std::stoi(endpoint.substr(endpoint.rfind(':') + 1)); }

struct PairTest : ::testing::Test {
    rig::chassis c;
    void SetUp() override {
        c.pair = true;
        c.lease_ms = LEASE_MS;
        // Each supervisor connects from a loopback address of its own, so that a partition can
        // single it out, and of this test process's own, so that it touches no other test.
        int p = getpid();
        std::string net = "127." + std::to_string(1 + p % 250) + "." + std::to_string(p / 250 % 250) + ".";
        c.sup.source = net + "11";
        c.standby.source = net + "12";
        c.standby.slot = 2;
        std::string err;
        ASSERT_TRUE(rig::start(c, MODULES, SLOTS, err)) << err;
        ASSERT_TRUE(rig::wait_until([&] { return sup_state_of(c.sup) == 1 && sees_all(c.sup) && sees_all(c.standby); }))
            << rig::read_text(c.sup.log) << rig::read_text(c.standby.log);
    }
    void TearDown() override { rig::stop(c); }
    int run(const rig::node &n, const std::string &line, std::string &out) { return rig::run_rvsh(n.socket, line, out); }
};

TEST_F(PairTest, EveryAgentAnswersItsRoleAndTheStandbysListingsSayWhereTheCoresAre) {
    struct want {
        const rig::node *n;
        uint32_t on_sup, sup_state;
        const char *role;
    };
    const want cases[] = {{&c.sup, 1, 1, "supervisor (active)"},
                          {&c.standby, 1, 2, "supervisor (standby)"},
                          {&c.modules[0], 0, 0, "module"}};
    for (const want &w : cases) {
        SCOPED_TRACE(w.role);
        rvp::agent_role r = role_of(*w.n);
        EXPECT_EQ(r.on_sup, w.on_sup);
        EXPECT_EQ(r.sup_state, w.sup_state);
        EXPECT_EQ(r.slot, static_cast<uint32_t>(w.n->slot));
        std::string out;
        EXPECT_EQ(run(*w.n, "show agent", out), 0) << out;
        EXPECT_NE(out.find(std::string("Role:           ") + w.role + "\n"), std::string::npos) << out;
        // The library's note comes at the end of the process-log listings on the standby only.
        for (const char *line : {"show processes log", "show processes log vdc-all"}) {
            EXPECT_EQ(run(*w.n, line, out), 0) << out;
            EXPECT_EQ(count_of(out, "NOTE: core files reside on active sup, run \"show cores\" on active"),
                      w.sup_state == 2 ? 1 : 0)
                << line << "\n" << out;
        }
    }
    std::string out;
    EXPECT_EQ(run(c.standby, "show cores", out), 1);
    EXPECT_NE(out.find("this is the standby supervisor (slot 2): run \"show cores\" on the active"), std::string::npos)
        << out;
    EXPECT_EQ(run(c.modules[0], "show cores", out), 1);
    EXPECT_NE(out.find("this is a module (slot 3)"), std::string::npos) << out;
}

TEST_F(PairTest, StandbyTakesOverWhenTheActiveDiesAndKeepsItWhenTheOldActiveReturns) {
    // Both modules' reports work from the active; the standby answers as a module of it.
    std::string out;
    EXPECT_EQ(run(c.sup, "show system resources module all", out), 0) << out;
    for (int s = 1; s <= 5; ++s) EXPECT_TRUE(has_cpu_row(out, s)) << s << "\n" << out;

    auto killed = steady::now();
    rig::kill_agent(c.sup);
    // What the killed one logged: its last span ended when it died at the latest.
    std::string first_run = rig::read_text(c.sup.log);
    std::vector<span> a_spans = active_spans(first_run, now_ns());
    ASSERT_TRUE(rig::wait_until([&] { return sup_state_of(c.standby) == 1; })) << rig::read_text(c.standby.log);
    auto took = std::chrono::duration_cast<milliseconds>(steady::now() - killed);
    // docs/chassis.md: within a lease and a ping round (and the ping's answer) of the last renewal.
    // A second more for a busy machine: the kill, the pings and this look at the standby all wait
    // for a CPU there.
    const int bound_ms = LEASE_MS + PING_INTERVAL_MS + PING_DEADLINE_MS;
    EXPECT_LE(took.count(), bound_ms + 1000) << "took over in " << took.count() << " ms";
    std::printf("the standby was active %lld ms after the active was killed (bound %d ms)\n",
                static_cast<long long>(took.count()), bound_ms);

    // It answers module reports: every line card, itself, and the dead one's error rows.
    EXPECT_EQ(run(c.standby, "show system resources module all", out), 1) << out;
    for (int s = 2; s <= 5; ++s) EXPECT_TRUE(has_cpu_row(out, s)) << s << "\n" << out;
    EXPECT_EQ(count_of(out, "cmi req-resp with module 1 ret"), 2) << out;
    // Its show cores lists the nodes that answer and names the one that does not.
    EXPECT_EQ(run(c.standby, "show cores", out), 1) << out;
    EXPECT_NE(out.find("% slot 1: not answering: its cores are not listed"), std::string::npos) << out;

    // The old active comes back and sees the modules, but does not take the role back.
    std::string err;
    ASSERT_TRUE(rig::start_supervisor(c, c.sup, SLOTS, "", {}, err)) << err;
    int a_active = 0, b_active = 0;
    EXPECT_TRUE(sample_roles(c.sup, c.standby, milliseconds(3 * LEASE_MS), a_active, b_active));
    EXPECT_EQ(a_active, 0);
    EXPECT_GT(b_active, 0);
    EXPECT_EQ(sup_state_of(c.sup), 2u);
    EXPECT_EQ(sup_state_of(c.standby), 1u);
    std::vector<span> again = active_spans(rig::read_text(c.sup.log).substr(first_run.size()), now_ns());
    a_spans.insert(a_spans.end(), again.begin(), again.end());
    EXPECT_TRUE(never_both_active(a_spans, active_spans(c.standby)));
}

TEST_F(PairTest, PartitionsNeverGiveTwoActives) {
    if (!can_partition()) GTEST_SKIP() << "needs root and nftables";
    partition p;
    // The two supervisors cannot reach each other; both still reach every module.
    ASSERT_TRUE(p.cut(c.sup.source, c.standby.source));
    int a_active = 0, b_active = 0;
    EXPECT_TRUE(sample_roles(c.sup, c.standby, milliseconds(4 * LEASE_MS), a_active, b_active));
    EXPECT_GT(a_active, 0);
    EXPECT_EQ(b_active, 0) << "the standby took the role while the active held the modules' leases";

    // Now the active also loses two of the three line cards: the majority is the standby's.
    for (int slot : {4, 5}) ASSERT_TRUE(p.cut(c.sup.source, "127.0.0.1", port_of(rig::module(c, slot)->endpoint)));
    ASSERT_TRUE(rig::wait_until([&] { return sup_state_of(c.standby) == 1; }, std::chrono::seconds(10)))
        << rig::read_text(c.standby.log);
    EXPECT_EQ(sup_state_of(c.sup), 2u) << "the side with one module of three is not active";
    EXPECT_TRUE(sample_roles(c.sup, c.standby, milliseconds(2 * LEASE_MS), a_active, b_active));
    EXPECT_EQ(a_active, 0);

    // Healed: the old active does not take the role back.
    p.heal();
    EXPECT_TRUE(sample_roles(c.sup, c.standby, milliseconds(3 * LEASE_MS), a_active, b_active));
    EXPECT_EQ(a_active, 0);
    EXPECT_EQ(sup_state_of(c.standby), 1u);
    EXPECT_TRUE(never_both_active(c.sup, c.standby));
}

// Whether this host lets a service dump core into a file.
std::string why_no_core_files() {
    std::string pattern = rig::read_text("/proc/sys/kernel/core_pattern");
    if (!pattern.empty() && pattern[0] == '|') return "core_pattern hands cores to a program, not to a file";
    rlimit lim{};
    getrlimit(RLIMIT_CORE, &lim);
    if (lim.rlim_max == 0) return "the hard core-size limit is 0 here";
    return "";
}

struct CoresTest : PairTest {
    void SetUp() override {
        std::string why = why_no_core_files();
        if (!why.empty()) GTEST_SKIP() << why;
        PairTest::SetUp();
    }
};

TEST_F(CoresTest, ShowCoresListsTheCoreACrashedServiceOnAModuleLeftWithItsSlot) {
    // The line card in slot 4 runs a service that crashes once.
    rig::node &m4 = *rig::module(c, 4);
    rig::stop_agent(m4);
    m4.extra_toml = "[[service]]\nname = \"crasher\"\ncommand = [\"sh\", \"-c\", \"kill -SEGV $$\"]\ncore = true\n"
                    "restart = \"never\"\n";
    std::string err;
    ASSERT_TRUE(rig::start_module(c, m4, err)) << err;
    std::string out;
    bool listed = rig::wait_until([&] {
        run(c.sup, "show cores", out);
        return out.find("crasher") != std::string::npos;
    });
    if (!listed && rig::read_text(m4.log).find("dumped core") == std::string::npos)
        GTEST_SKIP() << "the kernel dumped no core here\n" << rig::read_text(m4.log);
    ASSERT_TRUE(listed) << out << rig::read_text(m4.log);
    EXPECT_EQ(run(c.sup, "show cores", out), 0) << out;
    EXPECT_NE(out.find("Slot  Service  "), std::string::npos) << out;
    std::istringstream lines(out);
    bool row = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("crasher") == std::string::npos) continue;
        std::istringstream words(line);
        std::string slot, service, pid, day, time, zone, size, path;
        words >> slot >> service >> pid >> day >> time >> zone >> size >> path;
        EXPECT_TRUE(zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) << "the time's zone: " << line;
        EXPECT_EQ(slot, "4") << line;
        EXPECT_EQ(service, "crasher") << line;
        EXPECT_GT(std::stol(pid), 0) << line;
        EXPECT_GT(std::stoll(size), 0) << line;
        EXPECT_EQ(path.rfind(m4.state + "/cores/", 0), 0u) << line;
        EXPECT_EQ(rig::read_text(path).substr(0, 4), "\x7f" "ELF") << path;
        row = true;
    }
    EXPECT_TRUE(row) << out;
    EXPECT_EQ(run(c.sup, "show cores | json", out), 0) << out;
    EXPECT_NE(out.find("\"slot\": 4"), std::string::npos) << out;
}

} // namespace
