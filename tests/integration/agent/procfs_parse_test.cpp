// The /proc parsers over texts the kernel may write and texts it never should: names with
// spaces, parentheses and newlines, files cut short, numbers beyond their types.
#include "proc/procfs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// The fields after the name of a process's stat, as the kernel writes them (state to processor).
const std::string STAT_TAIL = " S 1 2 3 34817 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 900 4096 25 26 "
                              "27 140737488347136 29 30 31 32 33 34 35 36 37 38 3";

// A process may put parentheses, spaces and newlines into its own name, so splitting the line at
// blanks or at the first close would misplace the fields. STAT_TAIL holds no parenthesis, which
// leaves the last close in each text to the name: "((x)) ) ()" gives "(x)) ) (".
TEST(ProcStatParseTest, NameIsBetweenTheFirstOpenAndTheLastClose) {
    struct name_case {
        std::string text;
        const char *comm;
    } cases[] = {
        {"42 (bash)" + STAT_TAIL, "bash"},
        {"42 (a b)" + STAT_TAIL, "a b"},
        {"42 ((x)) ) ()" + STAT_TAIL, "(x)) ) ("},
        {"42 (new\nline)" + STAT_TAIL, "new\nline"},
        {"42 ()" + STAT_TAIL, ""},
        {"42 (" + std::string(80, 'n') + ")" + STAT_TAIL, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        rva::proc_stat st;
        ASSERT_TRUE(rva::parse_proc_stat(c.text.c_str(), 42, st));
        // The name of 80 letters comes back cut but terminated, and the fields behind it must
        // still be found.
        EXPECT_STREQ(st.comm, c.comm);
        EXPECT_EQ(st.state, 'S');
        EXPECT_EQ(st.ppid, 1);
        EXPECT_EQ(st.tty_nr, 34817u);
        // From tty_nr's successor to starttime, the tail's numbers are the field's position in
        // stat less three, so a parser off by one field shows at once: utime is field 14 and reads
        // 11, num_threads is field 20 and reads 17.
        EXPECT_EQ(st.utime, 11u);
        EXPECT_EQ(st.num_threads, 17u);
        EXPECT_EQ(st.starttime, 19u);
        EXPECT_EQ(st.vsize, 900u);
        EXPECT_EQ(st.rss_pages, 4096u);
        EXPECT_EQ(st.startstack, 140737488347136u);
        EXPECT_EQ(st.processor, 3);
    }
}

TEST(ProcStatParseTest, TextsCutShortOrWithoutAName) {
    // A complete name is not enough: "42 (bash)" fails because no state follows. In ") (x" the
    // close comes before the open, where a name length taken as their difference would be
    // negative.
    for (const char *text : {"", "42", "42 (bash", "42 (bash)", "42 bash) S 1", ") (x"}) {
        SCOPED_TRACE(text);
        rva::proc_stat st;
        EXPECT_FALSE(rva::parse_proc_stat(text, 42, st));
    }
    // Cut after the state: what is there is read, the rest stays zero.
    rva::proc_stat st;
    // st has no initialiser here, so the zeros expected below must come from the type or the
    // parser.
    ASSERT_TRUE(rva::parse_proc_stat("42 (bash) R 7", 42, st));
    EXPECT_EQ(st.state, 'R');
    EXPECT_EQ(st.ppid, 7);
    EXPECT_EQ(st.utime, 0u);
    EXPECT_EQ(st.processor, 0);
}

TEST(ProcStatParseTest, NumbersBeyondTheirTypesSaturate) {
    std::string huge = "99999999999999999999999";
    // The huge number has more digits than the 20 of UINT64_MAX. It stands at tty_nr, utime,
    // starttime and vsize, and negated at rss.
    std::string text = "42 (x) S -9223372036854775808 2 3 " + huge + " 5 6 7 8 9 10 " + huge + " 12 13 14 15 16 17 "
                       "18 " + huge + " " + huge + " -" + huge + " 23";
    rva::proc_stat st;
    ASSERT_TRUE(rva::parse_proc_stat(text.c_str(), 42, st));
    EXPECT_EQ(st.utime, UINT64_MAX);
    EXPECT_EQ(st.starttime, UINT64_MAX);
    EXPECT_EQ(st.vsize, UINT64_MAX);
    // The resident size is read as a signed number, so it stops at INT64_MIN and shows as 2 to the
    // 63rd in the unsigned field.
    EXPECT_EQ(st.rss_pages, static_cast<uint64_t>(INT64_MIN));
    rva::host_load load;
    // An overflowing whole part must not spoil the digits after its point. Further places are cut,
    // not rounded: 12.345 gives 34 hundredths.
    ASSERT_TRUE(rva::parse_loadavg((huge + ".5 0.05 12.345 1/2 3").c_str(), load));
    EXPECT_EQ(load.hundredths[0], 50u);
    EXPECT_EQ(load.whole[2], 12u);
    EXPECT_EQ(load.hundredths[2], 34u);
}

TEST(ProcFileParseTest, HostAndProcessFiles) {
    rva::host_cpu cpu;
    // The cpu0 line holds only ones, so a seventh counter taken from it would be 1 instead of 7.
    ASSERT_TRUE(rva::parse_host_cpu("cpu  1 2 3 4 5 6 7 8\ncpu0 1 1 1 1 1 1 1\nprocs_running 3\n", cpu));
    EXPECT_EQ(cpu.counters[0], 1u);
    EXPECT_EQ(cpu.counters[6], 7u);
    EXPECT_EQ(cpu.procs_running, 3u);
    EXPECT_FALSE(rva::parse_host_cpu("cpu0 1 2 3", cpu));

    rva::host_mem mem;
    ASSERT_TRUE(rva::parse_host_mem("MemTotal:  100 kB\nMemFree: 7 kB\n", mem));
    EXPECT_EQ(mem.total_kb, 100u);
    EXPECT_EQ(mem.available_kb, 7u); // no MemAvailable: the free memory

    // Eight bytes leave room for seven letters and the terminator, hence "a-long-".
    char name[8];
    uint64_t virt = 0, pss = 0, rss = 0;
    bool pss_read = false;
    ASSERT_TRUE(rva::parse_mem_usage("Name:\ta-long-process-name\nVmSize:\t 900 kB\nVmRSS: 40 kB\n",
                                     "Rss: 40 kB\nPss: 31 kB\n", name, sizeof name, virt, pss, rss, pss_read));
    EXPECT_STREQ(name, "a-long-");
    EXPECT_EQ(virt, 900u);
    EXPECT_EQ(rss, 40u);
    EXPECT_EQ(pss, 31u);
    EXPECT_TRUE(pss_read);
    // The variables still hold the first call's results, so pss must be overwritten from 31 to 40
    // and pss_read from true to false. The missing VmSize line is no failure.
    ASSERT_TRUE(rva::parse_mem_usage("Name:\tx\nVmRSS: 40 kB\n", nullptr, name, sizeof name, virt, pss, rss, pss_read));
    EXPECT_EQ(pss, 40u); // no smaps_rollup: the resident size
    EXPECT_FALSE(pss_read);

    uint64_t sp = 0, pc = 0;
    EXPECT_FALSE(rva::parse_syscall_regs("running\n", sp, pc));
    EXPECT_FALSE(rva::parse_syscall_regs("-1 0x10", sp, pc));
    // After the call's number and its six arguments come the stack pointer and the program
    // counter, the last two values.
    ASSERT_TRUE(rva::parse_syscall_regs("7 0x1 0x2 0x3 0x4 0x5 0x6 0x7ffc0 0x4000\n", sp, pc));
    EXPECT_EQ(sp, 0x7ffc0u);
    EXPECT_EQ(pc, 0x4000u);

    uint64_t kb = 0;
    // The first column, the soft limit, counts, and bytes become KiB: 1048576 gives 1024 although
    // the second column is unlimited. No limit is reported as the largest 32-bit number.
    ASSERT_TRUE(rva::parse_as_limit_kb("Max address space    unlimited  unlimited  bytes\n", kb));
    EXPECT_EQ(kb, 0xFFFFFFFFu);
    ASSERT_TRUE(rva::parse_as_limit_kb("Max address space    1048576  unlimited  bytes\n", kb));
    EXPECT_EQ(kb, 1024u);
    EXPECT_FALSE(rva::parse_as_limit_kb("Max stack size 8388608", kb));
}

} // namespace
