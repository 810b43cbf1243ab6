// The events' parts without a process: the [events] settings, the RFC 5424 formatter, the
// syslog addresses and the thresholds' judgement.
#include "config.h"
#include "events/rfc5424.h"
#include "syslog_target.h"
#include "events/thresholds.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace {

TEST(EventsConfigTest, DefaultsNeedNothingAndEverySettingIsChecked) {
    rva::config cfg;
    std::string err;
    ASSERT_TRUE(rva::load_config("", cfg, err)) << err;
    EXPECT_EQ(cfg.events.destination, "auto");
    EXPECT_EQ(cfg.events.min_priority, rva::PRI_INFO);
    EXPECT_EQ(cfg.events.cpu_rising_percent, 0u) << "thresholds off";
    EXPECT_EQ(cfg.events.memory_low_percent, 0u);
    char path[] = "/tmp/rvagent-events-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    struct events_case {
        const char *text;
        const char *error; // "" when taken
    } cases[] = {
        {"destination = \"both\"\nsyslog_address = \"udp://127.0.0.1:5514\"\nmin_priority = \"warning\"\n"
         "kinds = [\"service-exited\", \"module-lost\"]\ncpu_rising_percent = 80\ncpu_falling_percent = 60\n",
         ""},
        {"syslog_address = \"tcp://[::1]:6514\"", ""},
        {"syslog_address = \"/run/other.sock\"", ""},
        {"destination = \"files\"", "events.destination: expected auto, journal, syslog, both or none"},
        {"min_priority = \"loud\"", "events.min_priority: expected emerg, alert, crit, err, warning, notice, info or debug"},
        {"kinds = [\"service-exploded\"]", "events.kinds: \"service-exploded\" is no event kind (service-exited, module-lost, ...)"},
        {"syslog_address = \"udp://collector.example:514\"",
         "events.syslog_address: expected a socket path, udp://ADDRESS:PORT or tcp://ADDRESS:PORT (a numeric address, [v6] "
         "in brackets), not \"udp://collector.example:514\""},
        {"syslog_address = \"tcp://127.0.0.1:0\"",
         "events.syslog_address: expected a socket path, udp://ADDRESS:PORT or tcp://ADDRESS:PORT (a numeric address, [v6] "
         "in brackets), not \"tcp://127.0.0.1:0\""},
        {"cpu_rising_percent = 50\ncpu_falling_percent = 60", "events: cpu_rising_percent needs a falling threshold below its rising one"},
        {"memory_low_percent = 10\nmemory_recovered_percent = 5", "events: memory_low_percent needs a recovered threshold above its low one"},
        {"cpu_rising_percent = 101", "events.cpu_rising_percent: expected an integer from 0 to 100"},
        {"queue_size = 0", "events: queue_size, cpu_interval_s and memory_interval_s must be at least 1"},
    };
    for (const events_case &c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(path) << "[events]\n" << c.text << "\n";
        rva::config one;
        std::string why;
        bool taken = rva::load_config(path, one, why);
        EXPECT_EQ(taken, *c.error == '\0') << why;
        if (!taken) {
            EXPECT_EQ(why, c.error);
        }
    }
    std::ofstream(path) << "[events]\nkinds = [\"service-exited\", \"module-lost\"]\nmin_priority = \"notice\"\n";
    rva::config one;
    ASSERT_TRUE(rva::load_config(path, one, err)) << err;
    EXPECT_EQ(one.events.kinds, (1u << rva::EV_SERVICE_EXITED) | (1u << rva::EV_MODULE_LOST));
    EXPECT_EQ(one.events.min_priority, rva::PRI_NOTICE);
    unlink(path);
}

TEST(Rfc5424Test, HeaderFieldsAndStructuredDataAreEscapedAndBounded) {
    rva::event_record e;
    e.time_us = 1798974000123456; // 2027-01-03T11:00:00.123456Z
    e.kind = rva::EV_SERVICE_EXITED;
    e.priority = rva::PRI_WARNING;
    e.message = "line one\nline two";
    e.fields = {{"service", "we\"b]\\x"}, {"status", "3"}, {"bad key=", "v"}};
    std::string r = rva::format_rfc5424(e, "host name", "rvagent", 42);
    EXPECT_EQ(r, "<28>1 2027-01-03T11:00:00.123456Z host_name rvagent 42 service-exited [runview@32473 "
                 "service=\"we\\\"b\\]\\\\x\" status=\"3\" bad_key_=\"v\"] line one line two");
    e.fields.clear();
    e.priority = rva::PRI_ERR;
    EXPECT_EQ(rva::format_rfc5424(e, "", "rvagent", 1).substr(0, 36), "<27>1 2027-01-03T11:00:00.123456Z - ");
}

TEST(ThresholdTest, CrossesOnTheIntervalsAverageAndClearsOnlyAcrossTheOtherThreshold) {
    rva::threshold_watch cpu;
    cpu.upward = true;
    cpu.on = 80;
    cpu.off = 50;
    cpu.interval_s = 3;
    struct step {
        uint32_t percent;
        rva::threshold_change change;
    } steps[] = {
        {10, rva::THRESHOLD_SAME},   {100, rva::THRESHOLD_SAME},    {100, rva::THRESHOLD_SAME}, // (10+100+100)/3 = 70
        {100, rva::THRESHOLD_CROSSED}, {100, rva::THRESHOLD_SAME},  {60, rva::THRESHOLD_SAME},
        {10, rva::THRESHOLD_SAME},   {10, rva::THRESHOLD_CLEARED},  {90, rva::THRESHOLD_SAME},
    };
    for (const step &s : steps) {
        uint32_t avg = 0;
        EXPECT_EQ(rva::threshold_feed(cpu, s.percent, avg), s.change) << s.percent << " avg " << avg;
    }
    rva::threshold_watch off;
    uint32_t avg = 0;
    EXPECT_EQ(rva::threshold_feed(off, 100, avg), rva::THRESHOLD_SAME) << "0: off";
    rva::threshold_watch mem;
    mem.upward = false;
    mem.on = 10;
    mem.off = 20;
    mem.interval_s = 1;
    EXPECT_EQ(rva::threshold_feed(mem, 5, avg), rva::THRESHOLD_CROSSED);
    EXPECT_EQ(rva::threshold_feed(mem, 15, avg), rva::THRESHOLD_SAME);
    EXPECT_EQ(rva::threshold_feed(mem, 25, avg), rva::THRESHOLD_CLEARED);
}

} // namespace
