// The agent's own pieces, directly: terminal names, entry texts and the configuration's values.
#include "config.h"
#include "proc/procfs.h"
#include "supervise/exit_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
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

TEST(ConfigTest, DefaultsWithoutAFileAndEveryKeyRead) {
    rva::config cfg;
    std::string err;
    ASSERT_TRUE(rva::load_config("", cfg, err)) << err;
    EXPECT_EQ(cfg.slot, 1u);
    EXPECT_EQ(cfg.socket_mode, 0666u);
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
    };
    for (const value_case &c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(path) << "[agent]\nslot = " << c.text << "\n";
        rva::config cfg;
        std::string err;
        EXPECT_EQ(rva::load_config(path, cfg, err), c.taken) << err;
        if (c.taken) EXPECT_EQ(cfg.slot, c.slot);
        else EXPECT_EQ(err, "agent.slot: expected an integer from 0 to 255");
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

} // namespace
