// The agent's own pieces, directly: terminal names, entry texts, the paths the exit log trusts,
// who may clear it, closing inherited descriptors, the configuration's values and the budgets of
// the listings' snapshots.
#include "config.h"
#include "harness.h"
#include "proc/procfs.h"
#include "proc/snapshots.h"
#include "services/services.h"
#include "supervise/exit_log.h"
#include "supervise/supervisor.h"

#include <runview/rv_errors.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(TtyNameTest, DeviceNumbersBecomeTerminalNames) {
    struct tty_case {
        uint32_t tty_nr;
        const char *name;
    } cases[] = {
        {0, "?"},
        {(136u << 8) | 3, "pts/3"},
        {(136u << 8) | (1u << 20) | 4, "pts/260"}, // minor 260: high bits of the minor at 20
        {(4u << 8) | 1, "tty1"},
        {(4u << 8) | 64, "ttyS0"},
        {(5u << 8) | 1, "console"},
        {(7u << 8) | 2, "7,2"},
    };
    for (const tty_case &c : cases) {
        char out[16];
        rva::tty_name(c.tty_nr, out, sizeof out);
        EXPECT_STREQ(out, c.name) << c.tty_nr;
    }
}

TEST(EntryTextTest, HexIdThenNameCutTo63) {
    rva::exit_entry e{};
    e.id = 0x1a2b;
    e.name = "crasher";
    EXPECT_EQ(rva::entry_text(e), "1a2b_crasher");
    e.name = std::string(80, 'n');
    EXPECT_EQ(rva::entry_text(e).size(), 63u);
    uint64_t id = 0;
    ASSERT_TRUE(rva::entry_id_from_text("1a2b_crasher", 64, id));
    EXPECT_EQ(id, 0x1a2bu);
    EXPECT_FALSE(rva::entry_id_from_text("xyz_proc", 64, id));
    EXPECT_FALSE(rva::entry_id_from_text("_proc", 64, id));
    EXPECT_FALSE(rva::entry_id_from_text("nounderscore", 64, id));
    char unterminated[64];
    std::fill(std::begin(unterminated), std::end(unterminated), 'a');
    EXPECT_FALSE(rva::entry_id_from_text(unterminated, 64, id)) << "reads at most 64 bytes";
}

TEST(LogPathTest, OnlyTheEntrysOwnFileInTheFolderIsTrusted) {
    rva::log_folder f;
    f.path = "/state/logs";
    f.fd = 99; // never used by the check
    rva::exit_entry e{};
    e.id = 0x2a;
    e.name = "bgp d";
    ASSERT_EQ(rva::log_file_name(e), "2a_bgp_d.log");
    struct path_case {
        const char *stored, *trusted;
    } cases[] = {
        {"/state/logs/2a_bgp_d.log", "/state/logs/2a_bgp_d.log"},
        {"/old/state/logs/2a_bgp_d.log", "/state/logs/2a_bgp_d.log"}, // the state folder moved
        {"/etc/shadow", ""},
        {"/state/logs/2b_bgp_d.log", ""}, // another entry's file
        {"/state/logs/2a_bgp_d.log/", ""},
        {"2a_bgp_d.log", ""},
        {"", ""},
    };
    for (const path_case &c : cases) {
        EXPECT_EQ(rva::trusted_log_path(f, e, c.stored), c.trusted) << c.stored;
    }
    f.fd = -1;
    EXPECT_EQ(rva::trusted_log_path(f, e, "/state/logs/2a_bgp_d.log"), "") << "no folder, no file";
}

// The clearing rights, by made-up credentials: no root needed.
TEST(ClearRightsTest, RootAndTheAdminGroupByPrimaryOrSupplementaryGroup) {
    rva::agent a;
    a.embedded = true; // no log lines
    struct rights_case {
        bool has_admin;
        gid_t admin;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        bool may;
    } cases[] = {
        {false, 0, 0, 0, {}, true},                  // root always
        {true, 50, 0, 1000, {}, true},
        {false, 0, 1000, 1000, {}, false},           // no admin group: root only
        {false, 0, 1000, 0, {0}, false},             // gid 0 is no admin group unless named
        {true, 50, 1000, 50, {}, true},              // primary group
        {true, 50, 1000, 1000, {4, 50, 100}, true},  // a supplementary group
        {true, 50, 1000, 1000, {4, 100}, false},
        {true, 0, 1000, 1000, {}, false},            // admin group root, caller not in it
        {true, 0, 1000, 1000, {0}, true},
    };
    for (const rights_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "uid " << c.uid << " gid " << c.gid << " admin " << c.admin);
        a.cfg.has_admin_gid = c.has_admin;
        a.cfg.admin_gid = c.admin;
        rva::caller_info from{{c.uid, c.gid, 4242}, c.groups};
        EXPECT_EQ(rva::may_clear(a, from), c.may);

        // The request itself: refused with nothing cleared, or done.
        {
            std::lock_guard<std::mutex> lock(a.sv.log.m);
            a.sv.log.entries.assign(1, rva::exit_entry{7, 4242, 0, 1, 0, false, false, false, "svc", "", "", ""});
        }
        std::vector<uint8_t> req = it::info_request(0, 0, INFO_LOG_DETAILS, 0), out;
        uint32_t status = rva::handle_sysmgr(a, REQ_CLEAR, req.data(), req.size(), from, out);
        EXPECT_EQ(status, c.may ? 0u : static_cast<uint32_t>(RVE_NOT_PERMITTED));
        std::lock_guard<std::mutex> lock(a.sv.log.m);
        EXPECT_EQ(a.sv.log.entries.size(), c.may ? 0u : 1u);
    }
}

// In a child, as between fork and exec: descriptors 5, 7 (kept), 9 and 40 open; of those from
// 3 up only 7 is left, with close_range and by the fallback alike.
TEST(CloseFdsTest, EveryDescriptorFrom3ButTheKeptOneIsClosed) {
    for (bool use_close_range : {true, false}) {
        SCOPED_TRACE(use_close_range ? "close_range" : "one by one");
        pid_t c = fork();
        if (c == 0) {
            int null_fd = open("/dev/null", O_RDONLY);
            for (int fd : {5, 7, 9, 40}) dup2(null_fd, fd);
            rva::close_fds_from_3(7, 64, use_close_range);
            int open_count = 0;
            for (int fd = 3; fd < 64; ++fd) open_count += fcntl(fd, F_GETFD) != -1;
            bool ok = fcntl(7, F_GETFD) != -1 && open_count == 1;
            _exit(ok ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(c, &status, 0), c);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST(ConfigTest, DefaultsWithoutAFileAndEveryKeyRead) {
    rva::config cfg;
    std::string err;
    ASSERT_TRUE(rva::load_config("", cfg, err)) << err;
    EXPECT_EQ(cfg.slot, 1u);
    EXPECT_EQ(cfg.socket_mode, 0666u);
    EXPECT_EQ(cfg.max_clients, 128u);
    EXPECT_EQ(cfg.max_clients_per_uid, 32u);
    EXPECT_EQ(cfg.reserved_clients, 8u);
    EXPECT_EQ(cfg.idle_timeout_s, 60u);
    EXPECT_EQ(cfg.listing_memory_mb, 16u);
    EXPECT_EQ(cfg.listing_memory_per_uid_mb, 8u);
    EXPECT_FALSE(cfg.has_admin_gid);
    EXPECT_EQ(rva::max_vdc(cfg), 1u);

    char path[] = "/tmp/rvagent-config-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << R"(
[agent]
slot = 3
socket_mode = 0o660
admin_group = "root"
log_tail_bytes = 100
core_budget_mb = 5
max_clients = 40
max_clients_per_uid = 5
reserved_clients = 3
idle_timeout_s = 7
listing_memory_mb = 40
listing_memory_per_uid_mb = 9
[[vdc]]
id = 7
[[service]]
name = "svc"
command = "echo hi"
vdc = 7
type = "VG"
uuid = 2630
restart = "never"
memory_limit_kb = 2048
core = true
)";
    ASSERT_TRUE(rva::load_config(path, cfg, err)) << err;
    unlink(path);
    EXPECT_EQ(cfg.slot, 3u);
    EXPECT_EQ(cfg.socket_mode, 0660u);
    EXPECT_TRUE(cfg.has_admin_gid);
    EXPECT_EQ(cfg.admin_gid, 0u);
    EXPECT_EQ(cfg.log_tail_bytes, 100u);
    EXPECT_EQ(cfg.core_budget_mb, 5u);
    EXPECT_EQ(cfg.max_clients, 40u);
    EXPECT_EQ(cfg.max_clients_per_uid, 5u);
    EXPECT_EQ(cfg.reserved_clients, 3u);
    EXPECT_EQ(cfg.idle_timeout_s, 7u);
    EXPECT_EQ(cfg.listing_memory_mb, 40u);
    EXPECT_EQ(cfg.listing_memory_per_uid_mb, 9u);
    EXPECT_EQ(rva::max_vdc(cfg), 7u);
    EXPECT_TRUE(rva::vdc_exists(cfg, 7));
    EXPECT_FALSE(rva::vdc_exists(cfg, 2));
    ASSERT_EQ(cfg.services.size(), 1u);
    const rva::service_config &s = cfg.services[0];
    EXPECT_EQ(s.argv, (std::vector<std::string>{"/bin/sh", "-c", "echo hi"}));
    EXPECT_EQ(s.type, static_cast<uint32_t>(PROC_TYPE_VG));
    EXPECT_EQ(s.uuid, 2630);
    EXPECT_EQ(s.restart, rva::RESTART_NEVER);
    EXPECT_EQ(s.memory_limit_kb, 2048u);
    EXPECT_TRUE(s.core);
}

TEST(ConfigTest, IntegerSettingsTakeWholeFloatsButNoneBeyondTheirRange) {
    char path[] = "/tmp/rvagent-config-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    struct value_case {
        const char *text;
        bool taken;
        uint32_t slot;
    } cases[] = {
        {"3", true, 3}, {"3.0", true, 3}, {"3.5", false, 0}, {"40966e51", false, 0},
        {"-9.3e18", false, 0}, {"9.3e18", false, 0}, {"inf", false, 0}, {"nan", false, 0},
        {"0", false, 0}, {"300", false, 0}, {"255", true, 255}, {"1", true, 1},
    };
    for (const value_case &c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(path) << "[agent]\nslot = " << c.text << "\n";
        rva::config cfg;
        std::string err;
        EXPECT_EQ(rva::load_config(path, cfg, err), c.taken) << err;
        if (c.taken) EXPECT_EQ(cfg.slot, c.slot);
        else EXPECT_EQ(err, "agent.slot: expected an integer from 1 to 255"); // one range, whichever side
    }
    unlink(path);
}

TEST(HostReadersTest, ProcOfThisHost) {
    rva::host_cpu cpu;
    ASSERT_TRUE(rva::read_host_cpu(cpu));
    EXPECT_GT(cpu.counters[3], 0u) << "idle time";
    rva::host_mem mem;
    ASSERT_TRUE(rva::read_host_mem(mem));
    EXPECT_GT(mem.total_kb, mem.available_kb);
    rva::proc_stat st;
    ASSERT_TRUE(rva::read_proc_stat(getpid(), st));
    EXPECT_EQ(st.ppid, getppid());
    EXPECT_EQ(st.state, 'R');
}

// A row set of n records, as a pass makes it.
rva::rows_ptr rows_of(size_t n) {
    auto r = std::make_shared<rva::row_set>();
    r->rows.resize(n);
    for (size_t i = 0; i < n; ++i) r->rows[i].pid = htonl(static_cast<uint32_t>(i + 1));
    return r;
}

// Whether listing id still pages (it goes on with its next row, as a client asks for it).
bool pages(rva::snapshot_store &st, rva::snapshot_table &t, uint32_t id, uint32_t info_type = INFO_PROCESSES) {
    static std::map<uint32_t, uint32_t> last_pid;
    std::vector<proc_info_rec> out;
    bool end = false;
    if (rva::snapshot_page(st, t, id, info_type, 1, 0, last_pid[id], 1, false, out, end) != rva::PAGE_ROW)
        return false;
    last_pid[id] = ntohl(out.at(0).pid);
    return true;
}

// The listings beyond a budget go least recently used first, a uid's own budget only among its
// own (root's count only overall), and room made before a pass is read drops the same ones
// that keeping its rows would, so that the pass counts within the budget.
TEST(SnapshotBudgetTest, LeastRecentlyUsedGoWithinTheirScope) {
    constexpr size_t ROWS = 1000; // 188,000 bytes a listing
    rva::snapshot_store st;
    st.budget_bytes = 4 * ROWS * sizeof(proc_info_rec) + 4096;
    st.budget_per_uid_bytes = 2 * ROWS * sizeof(proc_info_rec) + 4096;
    rva::snapshot_table root(4), user_a(4), user_b(4);
    uint32_t r1 = rva::snapshot_keep(st, root, 0, true, INFO_PROCESSES, 1, 0, rows_of(ROWS));
    uint32_t a1 = rva::snapshot_keep(st, user_a, 1001, false, INFO_PROCESSES, 1, 0, rows_of(ROWS));
    uint32_t a2 = rva::snapshot_keep(st, user_a, 1001, false, INFO_PROCESSES, 1, 0, rows_of(ROWS));
    uint32_t b1 = rva::snapshot_keep(st, user_b, 1002, false, INFO_PROCESSES, 1, 0, rows_of(ROWS));
    EXPECT_TRUE(pages(st, root, r1) && pages(st, user_a, a1) && pages(st, user_a, a2) && pages(st, user_b, b1));

    uint32_t a3 = rva::snapshot_keep(st, user_a, 1001, false, INFO_PROCESSES, 1, 0, rows_of(ROWS));
    EXPECT_FALSE(pages(st, user_a, a1)) << "user a's oldest, over its own budget";
    EXPECT_TRUE(pages(st, root, r1) && pages(st, user_b, b1) && pages(st, user_a, a2) && pages(st, user_a, a3));

    // A pass about to be read: the overall budget, least recently used first, with room for the
    // passes already being read.
    EXPECT_TRUE(pages(st, user_a, a2) && pages(st, root, r1) && pages(st, user_b, b1) && pages(st, user_a, a3));
    rva::snapshot_pass_begins(st, ROWS * sizeof(proc_info_rec));
    EXPECT_FALSE(pages(st, user_a, a2));
    EXPECT_TRUE(pages(st, root, r1) && pages(st, user_b, b1) && pages(st, user_a, a3));
    rva::snapshot_pass_begins(st, ROWS * sizeof(proc_info_rec));
    EXPECT_FALSE(pages(st, root, r1)) << "the second pass makes room beside the first";
    EXPECT_TRUE(pages(st, user_b, b1) && pages(st, user_a, a3));
    uint32_t r2 = rva::snapshot_keep(st, root, 0, true, INFO_PROCESSES, 1, 0, rows_of(ROWS));
    EXPECT_FALSE(pages(st, user_b, b1)) << "a listing kept while the other pass reads leaves room for it";
    EXPECT_TRUE(pages(st, user_a, a3) && pages(st, root, r2));
    rva::snapshot_pass_ends(st, ROWS * sizeof(proc_info_rec));
    rva::snapshot_pass_ends(st, ROWS * sizeof(proc_info_rec));
    rva::snapshot_pass_begins(st, 0);
    EXPECT_TRUE(pages(st, user_a, a3) && pages(st, root, r2)) << "nothing coming, nothing goes";
    rva::snapshot_pass_ends(st, 0);

    // A pass larger than the budget: the others go before it is read, and it is kept alone.
    rva::snapshot_pass_begins(st, 10 * ROWS * sizeof(proc_info_rec));
    EXPECT_FALSE(pages(st, user_a, a3) || pages(st, root, r2));
    uint32_t big = rva::snapshot_keep(st, user_b, 1002, false, INFO_PROCESSES, 1, 0, rows_of(10 * ROWS));
    rva::snapshot_pass_ends(st, 10 * ROWS * sizeof(proc_info_rec));
    EXPECT_TRUE(pages(st, user_b, big));
}

// A listing by share cannot go on in a new snapshot once dropped, and fails; one by pid can: over
// the budget the listings by pid go first, least recently used first, and one by share only
// when none by pid is left.
TEST(SnapshotBudgetTest, ListingsByShareGoLastAsTheyCannotGoOn) {
    constexpr size_t ROWS = 1000;
    rva::snapshot_store st;
    st.budget_bytes = 3 * ROWS * sizeof(proc_info_rec) + 4096;
    rva::snapshot_table root(8);
    uint32_t share1 = rva::snapshot_keep(st, root, 0, true, INFO_CPU_SORTED, 1, 0, rows_of(ROWS));
    uint32_t pid1 = rva::snapshot_keep(st, root, 0, true, INFO_PROCESSES, 1, 0, rows_of(ROWS));
    uint32_t share2 = rva::snapshot_keep(st, root, 0, true, INFO_CPU_SORTED, 1, 0, rows_of(ROWS));
    EXPECT_TRUE(pages(st, root, share1, INFO_CPU_SORTED) && pages(st, root, pid1) &&
                pages(st, root, share2, INFO_CPU_SORTED));
    uint32_t pid2 = rva::snapshot_keep(st, root, 0, true, INFO_PROCESSES, 1, 0, rows_of(ROWS));
    EXPECT_FALSE(pages(st, root, pid1)) << "the listing by pid goes, though the first by share is older";
    EXPECT_TRUE(pages(st, root, share1, INFO_CPU_SORTED) && pages(st, root, share2, INFO_CPU_SORTED) &&
                pages(st, root, pid2));
    uint32_t share3 = rva::snapshot_keep(st, root, 0, true, INFO_CPU_SORTED, 1, 0, rows_of(ROWS));
    EXPECT_FALSE(pages(st, root, pid2));
    EXPECT_TRUE(pages(st, root, share2, INFO_CPU_SORTED) && pages(st, root, share3, INFO_CPU_SORTED));
    uint32_t share4 = rva::snapshot_keep(st, root, 0, true, INFO_CPU_SORTED, 1, 0, rows_of(ROWS));
    EXPECT_FALSE(pages(st, root, share1, INFO_CPU_SORTED)) << "none by pid left: the least recently used by share";
    EXPECT_TRUE(pages(st, root, share2, INFO_CPU_SORTED) && pages(st, root, share3, INFO_CPU_SORTED) &&
                pages(st, root, share4, INFO_CPU_SORTED));
}

} // namespace
