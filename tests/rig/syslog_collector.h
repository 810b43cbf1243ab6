// Debian's rsyslogd run by hand for a test: its own configuration and work folder, tcp and udp
// on a loopback port of its own (never 514), every record it parsed written to a file as
// "MSGID|STRUCTURED-DATA|raw message", so that a test sees what the collector understood.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace rig {

struct syslog_collector {
    std::string dir;
    int port = 0;
    pid_t pid = -1;
    std::string out; // the records, one a line
    std::string log; // rsyslogd's own output
};

// Starts rsyslogd in dir and waits until it listens. False with why (no rsyslogd: the caller
// skips).
bool start_syslog_collector(const std::string &dir, syslog_collector &c, std::string &why);
// Stops it (SIGTERM, then SIGKILL) and waits for it; the records stay in c.out.
void stop_syslog_collector(syslog_collector &c);
// Starts it again on the same port.
bool restart_syslog_collector(syslog_collector &c, std::string &why);
// The records so far with this MSGID (the event's kind).
std::vector<std::string> collected(const syslog_collector &c, const std::string &msgid);

} // namespace rig
