// An event as one RFC 5424 syslog message, with the fields as structured data of the
// documentation enterprise number: <PRI>1 TIME HOST rvagent PID MSGID [runview@32473 ...] MSG.
#pragma once

#include "event.h"

#include <string>
#include <sys/types.h>

namespace rva {

constexpr int SYSLOG_FACILITY_DAEMON = 3;
constexpr const char *SD_ID = "runview@32473";

// The message (without any framing); host and app as the header's fields, pid the PROCID.
std::string format_rfc5424(const event_record &e, const std::string &host, const char *app, pid_t pid);

} // namespace rva
