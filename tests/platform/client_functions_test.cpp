// The platform's client functions against an agent in this process that answers as scripted:
// what they make of short and empty answers.
#include <runview/host_transport.h>
#include <runview/platform.h>
#include <runview/records.h>
#include <runview/wire.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Answers every request with a well-formed reply carrying this body.
std::vector<uint8_t> g_body;

int answer(const uint8_t *, size_t, std::vector<uint8_t> &reply, void *) {
    rvw::encode_reply(reply, 0, g_body.data(), static_cast<uint32_t>(g_body.size()));
    return 0;
}

class ClientFunctionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rvp::transport_set_embedded(answer, nullptr);
        q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
        ASSERT_NE(q, RV_NO_QUEUE);
    }
    void TearDown() override {
        mts_unbind(q, 0);
        rvp::transport_set_embedded(nullptr, nullptr);
    }
    uint32_t q = RV_NO_QUEUE;
};

TEST_F(ClientFunctionsTest, DirectoryEntriesTheAnswerLacksAreZero) {
    g_body.assign(MODULE_ENTRY_SIZE + 3, 0x11); // one whole entry and a piece of the next
    std::vector<uint8_t> entries(3 * MODULE_ENTRY_SIZE + 1, 0xEE);
    ASSERT_EQ(pfm_get_all_modules_in_chassis(q, entries.data(), 3), 0);
    for (size_t i = 0; i < MODULE_ENTRY_SIZE + 3; ++i) EXPECT_EQ(entries[i], 0x11) << i;
    for (size_t i = MODULE_ENTRY_SIZE + 3; i < 3 * MODULE_ENTRY_SIZE; ++i) EXPECT_EQ(entries[i], 0) << i;
    EXPECT_EQ(entries[3 * MODULE_ENTRY_SIZE], 0xEE) << "written past the directory";
}

TEST_F(ClientFunctionsTest, DirectoryOfNoEntriesNeedsNoArray) {
    for (size_t body : {0u, 16u}) {
        g_body.assign(body, 0x11);
        EXPECT_EQ(pfm_get_all_modules_in_chassis(q, nullptr, 0), 0) << body;
    }
}

// What get_pid_mem_usage says on the console for an answer with these flags, in a process of its
// own (the note comes once a process).
std::string physical_note(uint32_t flags) {
    g_body.assign(rvw::MEM_USAGE_BODY, 0);
    rvw::append_be32(g_body, flags);
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t kid = fork();
    if (kid == 0) {
        dup2(fds[1], 1);
        std::free(get_pid_mem_usage(42, 0));
        std::fflush(stdout);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(kid, nullptr, 0);
    return out;
}

TEST_F(ClientFunctionsTest, PhysicalIsRssSaysTheAgentsReason) {
    const std::string note = "% Physical is RSS for the processes whose proportional set size the agent ";
    auto why = [](int err) { return static_cast<uint32_t>(err) << rvw::MEM_USAGE_ERRNO_SHIFT; };
    struct note_case {
        uint32_t flags;
        std::string says; // "" for no note
    } cases[] = {
        {0, ""},
        {rvw::MEM_USAGE_PHYSICAL_IS_RSS | rvw::MEM_USAGE_AGENT_NOT_ROOT | why(EACCES), note + "may not read (it runs without root)\n"},
        {rvw::MEM_USAGE_PHYSICAL_IS_RSS | why(EACCES),
         note + "may not read, although it runs as root (smaps_rollup: Permission denied)\n"},
        {rvw::MEM_USAGE_PHYSICAL_IS_RSS | why(ENOENT), note + "cannot read: this kernel has no /proc/PID/smaps_rollup\n"},
        {rvw::MEM_USAGE_PHYSICAL_IS_RSS | rvw::MEM_USAGE_AGENT_NOT_ROOT | why(ESRCH),
         note + "could not read (smaps_rollup: No such process)\n"},
        {rvw::MEM_USAGE_PHYSICAL_IS_RSS, note + "could not read\n"}, // an agent that gives no reason
    };
    for (const note_case &c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(physical_note(c.flags), c.says);
    }
}

} // namespace
