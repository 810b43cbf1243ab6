// The shell's join of the exit log's rows with the agent's entries: which row gets which entry,
// and the three values it adds. The agent's answer is given (fetched), so no agent is asked.
#include "render/exit_log_fields.h"
#include "own/own_fields.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

class ExitLogFields : public testing::Test {
  protected:
    void SetUp() override { set_tz("UTC"); }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
    static void set_tz(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
};

std::string ctime_of(int64_t t) {
    time_t when = static_cast<time_t>(t);
    char buf[32];
    return ctime_r(&when, buf);
}

// A row as the library writes it; first: the VDC column's field number of its tag set.
rvp::out_row log_row(uint32_t first, uint32_t vdc, int32_t pid, int64_t time) {
    rvp::out_row row;
    const char *texts[7] = {"", "svc", "", "N", "N", "N", ""};
    for (uint32_t i = 0; i < 7; ++i) {
        uint32_t kind = i == 0 || i == 2 ? FT_INT : FT_STRING;
        row.fields.push_back(rvp::out_field{CMD_FIELD_TAG(kind, first + i), kind, texts[i]});
    }
    row.fields[0].text = std::to_string(vdc);
    row.fields[2].text = std::to_string(pid);
    row.fields[6].text = ctime_of(time);
    return row;
}

rvp::exit_status_entry entry(uint64_t id, uint32_t vdc, int32_t pid, int64_t time, int32_t wait_status) {
    rvp::exit_status_entry e;
    e.id = id;
    e.vdc = vdc;
    e.pid = pid;
    e.time = time;
    e.wait_status = wait_status;
    return e;
}

rvsh::exit_log_join given(std::vector<rvp::exit_status_entry> entries) {
    rvsh::exit_log_join j;
    j.active = true;
    j.fetched = true;
    j.entries = std::move(entries);
    j.used.assign(j.entries.size(), false);
    return j;
}

TEST_F(ExitLogFields, RowsJoinTheirEntryByVdcPidAndTime) {
    const int64_t t = 86400 * 365;
    rvsh::exit_log_join j = given({entry(1, 1, 40, t, 0x0300), entry(2, 2, 40, t, 0x008B), entry(3, 1, 40, t, 0x0009),
                                   entry(4, 1, 41, t + 1, 0)});
    std::vector<rvp::out_row> rows = {log_row(0x1C, 2, 40, t),     // command id 10: VDC 2's entry
                                      log_row(0x44, 1, 40, t),     // command id 11: the first of pid 40 in VDC 1
                                      log_row(0x25, 1, 40, t),     // the all-VDC listing: the next one
                                      log_row(0x1C, 1, 41, t),     // no entry of that time
                                      log_row(0x1C, 1, 40, t)};    // both taken
    rvp::out_row other;
    other.fields.push_back(rvp::out_field{CMD_FIELD_TAG(FT_STRING, 35), FT_STRING, "a line\n"});
    rows.push_back(other);
    rvsh::add_exit_fields(j, rows);
    struct want {
        size_t fields;
        const char *status, *signal;
    } wants[] = {{10, "139", "11"}, {10, "3", "0"}, {10, "137", "9"}, {7, "", ""}, {7, "", ""}, {1, "", ""}};
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const auto &f = rows[i].fields;
        ASSERT_EQ(f.size(), wants[i].fields);
        if (f.size() != 10) continue;
        EXPECT_EQ(f[7].tag, CMD_FIELD_TAG(FT_INT, rvsh::FIELD_LOG_EXIT_STATUS));
        EXPECT_EQ(f[7].text, wants[i].status);
        EXPECT_EQ(f[8].tag, CMD_FIELD_TAG(FT_INT, rvsh::FIELD_LOG_SIGNAL));
        EXPECT_EQ(f[8].text, wants[i].signal);
        EXPECT_EQ(f[9].tag, CMD_FIELD_TAG(FT_STRING, rvsh::FIELD_LOG_TIME_RFC3339));
        EXPECT_EQ(f[9].text, "1971-01-01T00:00:00+00:00");
    }
    EXPECT_EQ(rows[1].fields[6].text, ctime_of(t)) << "the library's fields stay as they were";
}

TEST_F(ExitLogFields, InactiveJoinLeavesRowsAlone) {
    rvsh::exit_log_join j = given({entry(1, 1, 40, 0, 0)});
    j.active = false;
    std::vector<rvp::out_row> rows = {log_row(0x1C, 1, 40, 0)};
    rvsh::add_exit_fields(j, rows);
    EXPECT_EQ(rows[0].fields.size(), 7u);
}

TEST_F(ExitLogFields, StatusSignalAndZonedTime) {
    struct exit_case {
        const char *tz;
        int32_t wait_status;
        int32_t status, signal;
        const char *rfc3339;
    } cases[] = {
        {"UTC", 0x0000, 0, 0, "1971-01-01T00:00:00+00:00"},        // exit 0
        {"UTC", 0x0300, 3, 0, "1971-01-01T00:00:00+00:00"},        // exit 3
        {"XST-5:30", 0x008B, 139, 11, "1971-01-01T05:30:00+05:30"}, // SIGSEGV, core dumped
        {"YST8", 0x0009, 137, 9, "1970-12-31T16:00:00-08:00"},      // SIGKILL
        {"UTC", 0x137F, -1, 0, "1971-01-01T00:00:00+00:00"},        // stopped: neither
    };
    for (const exit_case &c : cases) {
        SCOPED_TRACE(c.tz);
        set_tz(c.tz);
        EXPECT_EQ(rvsh::exit_status_of_wait(c.wait_status), c.status);
        EXPECT_EQ(rvsh::signal_of_wait(c.wait_status), c.signal);
        EXPECT_EQ(rvsh::rfc3339_local(86400 * 365), c.rfc3339);
    }
    EXPECT_TRUE(rvsh::lists_exit_log("runview_cli_show_proc_log"));
    EXPECT_TRUE(rvsh::lists_exit_log("runview_cli_show_proc_log_vdc_all"));
    EXPECT_FALSE(rvsh::lists_exit_log("runview_cli_show_proc_log_pid"));
    EXPECT_FALSE(rvsh::lists_exit_log(nullptr));
}

} // namespace
