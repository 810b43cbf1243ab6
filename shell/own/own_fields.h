// The field numbers of the shell's own commands (show services, show agent, show cores,
// start/stop/restart service, show logging, show version, show tech-support) and of what it adds
// to the exit log's JSON, above the library's 1 to 110, so that their JSON keys come from the same
// tables (render/output_fields.cpp) and every filter sees their rows as it sees the library's.
#pragma once

#include <runview/platform.h>

#include <cstdint>

namespace rvsh {

enum own_field : uint32_t {
    // show services: one row per service
    FIELD_SVC_NAME = 0x1001,
    FIELD_SVC_VDC,
    FIELD_SVC_TYPE,
    FIELD_SVC_STATE,
    FIELD_SVC_PID,
    FIELD_SVC_UPTIME,
    FIELD_SVC_STARTS,
    FIELD_SVC_RESTART,
    FIELD_SVC_LAST_EXIT,
    FIELD_SVC_LAST_EXIT_AT,
    // start / stop / restart service: one row
    FIELD_CTL_SERVICE = 0x1021,
    FIELD_CTL_RESULT,
    FIELD_CTL_OLD_PID,
    FIELD_CTL_PID,
    FIELD_CTL_STARTS,
    FIELD_CTL_EXIT,
    FIELD_CTL_WAS,
    // show agent: one row
    FIELD_AGENT_VERSION = 0x1041,
    FIELD_AGENT_SOCKET,
    FIELD_AGENT_PID,
    FIELD_AGENT_UPTIME,
    FIELD_AGENT_STARTED,
    FIELD_AGENT_SLOT,
    FIELD_AGENT_ROLE,
    FIELD_AGENT_SLOTS,
    FIELD_AGENT_EMBEDDED,
    FIELD_AGENT_SERVICES,
    FIELD_AGENT_EVENTS_SENT,
    FIELD_AGENT_EVENTS_DROPPED,
    // show cores: one row per kept core file of the chassis
    FIELD_CORE_SLOT = 0x1061,
    FIELD_CORE_SERVICE,
    FIELD_CORE_PID,
    FIELD_CORE_TIME,
    FIELD_CORE_SIZE,
    FIELD_CORE_PATH,
    // the exit log's rows in JSON (exit_log_fields.h), after the library's seven fields
    FIELD_LOG_EXIT_STATUS = 0x1081, // FT_INT
    FIELD_LOG_SIGNAL,               // FT_INT
    FIELD_LOG_TIME_RFC3339,         // FT_STRING
    // show logging: one row per event
    FIELD_EVENT_TIME = 0x1091,
    FIELD_EVENT_KIND,
    FIELD_EVENT_PRIORITY,
    FIELD_EVENT_MESSAGE,
    FIELD_EVENT_FIELDS,
    // show version: one row per node
    FIELD_VER_SLOT = 0x10A1,
    FIELD_VER_ROLE,
    FIELD_VER_VERSION,
    FIELD_VER_LIBRARY,
    FIELD_VER_PLATFORM,
    FIELD_VER_HOST,
    FIELD_VER_KERNEL,
    FIELD_VER_STARTED,
    FIELD_VER_UPTIME,
    // show tech-support: one row per step, then the archive
    FIELD_TECH_STEP = 0x10C1,
    FIELD_TECH_RESULT,
    FIELD_TECH_ARCHIVE,
    FIELD_OWN_LAST = FIELD_TECH_ARCHIVE,
};

// Every field of the own commands is a text as shown; the key table says how JSON reads it.
constexpr uint32_t own_tag(own_field f) { return CMD_FIELD_TAG(FT_STRING, f); }

} // namespace rvsh
