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
    EXPECT_EQ(cfg.max_clients, 128u);
    EXPECT_EQ(cfg.max_clients_per_uid, 32u);
    EXPECT_EQ(cfg.reserved_clients, 8u);
    EXPECT_EQ(cfg.idle_timeout_s, 60u);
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
max_clients = 40
max_clients_per_uid = 5
reserved_clients = 3
idle_timeout_s = 7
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
    EXPECT_EQ(cfg.max_clients, 40u);
    EXPECT_EQ(cfg.max_clients_per_uid, 5u);
    EXPECT_EQ(cfg.reserved_clients, 3u);
    EXPECT_EQ(cfg.idle_timeout_s, 7u);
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
