// The agent's own requests for the shell: the services as an operator sees them, their start,
// stop and restart, and which agent answers; asked through the platform's host calls of a real
// rvagent, and with malformed bodies.
#include "harness.h"

#include <runview/host_services.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

// The crasher exits at once and may be restarted once, so it settles as failed after two starts.
// The sleeper runs until something ends it. The tests below rely on there being exactly these two
// services.
const char *const SERVICES = R"(
[[service]]
name = "crasher"
command = ["sh", "-c", "exit 3"]
restart = "on-failure"
restart_delay_ms = 100
max_restarts = 1

[[service]]
name = "sleeper"
command = ["sleep", "3600"]
restart = "always"
restart_delay_ms = 100
)";

size_t entries_of(const std::string &name) {
    size_t n = 0;
    // Compares what follows the first underscore of the entry's text with the name. Without an
    // underscore find returns npos, adding 1 wraps to 0, and the whole text is compared.
    for (const it::log_row &r : it::page_log(5, 1)) n += r.text.substr(r.text.find('_') + 1) == name;
    return n;
}

class ServiceControlTest : public ::testing::Test {
  protected:
    // The group line must stand between "[agent]" and the service tables, because in TOML a key
    // belongs to the table header above it.
    void SetUp() override {
        // Without root the test's own group is the admin group.
        std::string config = "[agent]\n" + (geteuid() == 0 ? std::string() : it::admin_group_line()) + SERVICES;
        ASSERT_TRUE(it::start_agent(dir, config, agent)) << rig::read_text(dir.path + "/agent.log");
    }
    void TearDown() override { rig::stop_agent(agent); }

    // Asks for the whole list on each call, so it can be polled until a state is reached. An
    // unknown name records a failure and returns an empty status, and the test goes on.
    rvp::service_status status(const std::string &name) {
        std::vector<rvp::service_status> all;
        EXPECT_EQ(rvp::services_list(RV_NO_QUEUE, all), 0);
        for (const rvp::service_status &s : all) {
            if (s.name == name) return s;
        }
        ADD_FAILURE() << "no service " << name;
        return {};
    }

    rig::temp_dir dir{"rvagent-control"};
    rig::agent_process agent;
};

TEST_F(ServiceControlTest, MalformedRequestsAreRefusedAndUnknownNamesAreNotFound) {
    // Lays out a control request: the action as a big-endian word, then the name from byte 4,
    // padded with zeros. A size other than the default makes a body the agent must refuse.
    auto control_body = [](uint32_t action, const std::string &name, size_t size = rvw::SERVICE_CONTROL_REQ_SIZE) {
        std::vector<uint8_t> b(size, 0);
        rvw::put_be32(b.data(), action);
        // The copy is bounded by the body, not by a terminator, so a name of SERVICE_NAME_SIZE
        // letters can fill its field without a closing zero.
        std::memcpy(b.data() + 4, name.data(), std::min(name.size(), size - 4));
        return b;
    };
    struct bad_case {
        const char *what;
        uint32_t opcode;
        std::vector<uint8_t> body;
        int rc;
    } cases[] = {
        {"services without an index", rvw::OP_SERVICES, {}, RVE_BAD_REQUEST},
        {"services with 8 bytes", rvw::OP_SERVICES, std::vector<uint8_t>(8), RVE_BAD_REQUEST},
        {"control one byte short", rvw::OP_SERVICE_CONTROL, control_body(rvw::SERVICE_STOP, "sleeper", 55), RVE_BAD_REQUEST},
        {"control of an unknown action", rvw::OP_SERVICE_CONTROL, control_body(9, "sleeper"), RVE_BAD_REQUEST},
        {"control without a name", rvw::OP_SERVICE_CONTROL, control_body(rvw::SERVICE_STOP, ""), RVE_BAD_REQUEST},
        {"control of an unterminated name", rvw::OP_SERVICE_CONTROL,
         control_body(rvw::SERVICE_STOP, std::string(rvw::SERVICE_NAME_SIZE, 's')), RVE_BAD_REQUEST},
        {"control of an unknown name", rvw::OP_SERVICE_CONTROL, control_body(rvw::SERVICE_STOP, "nosuch"), RVE_NOT_FOUND},
        {"agent info with a body", rvw::OP_AGENT_INFO, std::vector<uint8_t>(4), RVE_BAD_REQUEST},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        it::reply r = it::exchange(c.opcode, REQ_GET, c.body.data(), static_cast<uint32_t>(c.body.size()));
        EXPECT_EQ(r.rc, c.rc) << syserr2str(r.rc);
    }
    // The short body names the sleeper in a stop request, so a service still running shows that
    // the refusal came before any action.
    EXPECT_EQ(status("sleeper").state, rvw::SERVICE_RUNNING) << "nothing was stopped";
    // An index past the end: the total and no records.
    uint8_t past[4];
    // Index 10 lies past the two services, so the reply is a success of four bytes holding only
    // the total.
    rvw::put_be32(past, 10);
    it::reply r = it::exchange(rvw::OP_SERVICES, REQ_GET, past, 4);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.body.size(), 4u);
    EXPECT_EQ(rvw::get_be32(r.body.data()), 2u);
}

// Both halves end the same service; what differs is who asked. A stop through the agent is marked
// as requested and leaves no entry in the exit log, while a kill from outside leaves one.
TEST_F(ServiceControlTest, AStopIsNoExitLogEntryButAKillIs) {
    rvp::service_control_result res;
    ASSERT_EQ(rvp::service_control(RV_NO_QUEUE, rvw::SERVICE_STOP, "sleeper", res), 0);
    EXPECT_EQ(res.outcome, rvw::SERVICE_CONTROL_DONE);
    EXPECT_EQ(res.after.state, rvw::SERVICE_STOPPED);
    EXPECT_TRUE(res.after.has_exit && res.after.exit_by_request);
    // The result carries the status from before and after the action, which ties the recorded exit
    // to the process that was running.
    EXPECT_EQ(res.after.exit_pid, res.before.pid);
    EXPECT_EQ(entries_of("sleeper"), 0u);

    ASSERT_EQ(rvp::service_control(RV_NO_QUEUE, rvw::SERVICE_START, "sleeper", res), 0);
    ASSERT_EQ(res.after.state, rvw::SERVICE_RUNNING);
    ASSERT_EQ(kill(res.after.pid, SIGKILL), 0);
    // The agent learns of the kill on its own time, so the entry has to be waited for.
    ASSERT_TRUE(rig::wait_until([&] { return entries_of("sleeper") == 1; }));
    rvp::service_status s = status("sleeper");
    EXPECT_FALSE(s.exit_by_request);
    // res still describes the start above. By now the sleeper may already run again under a new
    // pid, but exit_pid must name the killed one.
    EXPECT_EQ(s.exit_pid, res.after.pid);
}

TEST_F(ServiceControlTest, AnOperatorsStartGivesTheRestartLimitItsCountAgain) {
    // Its start and one restart, then it stays down.
    ASSERT_TRUE(rig::wait_until([&] { return status("crasher").state == rvw::SERVICE_FAILED; }));
    // The first start and the single restart that max_restarts allows.
    EXPECT_EQ(status("crasher").start_count, 2u);
    rvp::service_control_result res;
    ASSERT_EQ(rvp::service_control(RV_NO_QUEUE, rvw::SERVICE_START, "crasher", res), 0);
    EXPECT_EQ(res.outcome, rvw::SERVICE_CONTROL_DONE);
    EXPECT_EQ(res.before.state, rvw::SERVICE_FAILED);
    ASSERT_TRUE(rig::wait_until([&] {
        rvp::service_status s = status("crasher");
        // The state alone would not do, as the service was failed before the request too. The
        // operator's start and one more restart bring the count from 2 to 4: the restart allowance
        // begins anew, but start_count goes on.
        return s.state == rvw::SERVICE_FAILED && s.start_count == 4;
    }));
    EXPECT_EQ(entries_of("crasher"), 4u) << "every exit of a start by an operator is an entry";
}

// The agent runs as a process of its own, so its pid must be the one the test started and embedded
// must be false.
TEST_F(ServiceControlTest, TheAgentSaysWhoItIs) {
    rvp::agent_details d;
    ASSERT_EQ(rvp::agent_details_get(RV_NO_QUEUE, d), 0);
    EXPECT_EQ(d.pid, agent.pid);
    EXPECT_FALSE(d.embedded);
    EXPECT_EQ(d.services, 2u);
    EXPECT_EQ(d.slot, 1u);
    EXPECT_EQ(d.slot_count, 1u);
    EXPECT_FALSE(d.version.empty());
    // Times are whole seconds, so a start within the current second is equal to now, not earlier.
    EXPECT_LE(d.started_at, static_cast<int64_t>(time(nullptr)));
}

} // namespace
