// One table of JSON keys for the field numbers 1 to 110. A column that appears under several
// tag sets (one per command id) has one key, so `| json` of "show processes" and of
// "show processes vdc 1" read alike.
#include "render/json_keys.h"

#include "own/own_fields.h"

#include <array>
#include <initializer_list>

namespace rvsh {
namespace {

const char *const PROC[] = {"pid", "state", "pc", "start_cnt", "tty", "type", "process"};
const char *const PROC_CPU[] = {"pid", "runtime_ms", "invoked", "usecs", "cpu_1sec", "process"};
const char *const CPU_UTIL[] = {"user", "kernel", "idle"};
const char *const LOG[] = {"vdc", "process", "pid", "normal_exit", "stack", "core", "log_create_time"};

struct entry {
    const char *key = nullptr;
    const char *table = nullptr;
    bool keep_text = false;
    bool error_row = false;
    json_read read = json_read::as_field;
};

std::array<entry, LAST_FIELD_NUMBER + 1> build() {
    std::array<entry, LAST_FIELD_NUMBER + 1> t{};
    auto put = [&t](uint32_t first, const char *table, const char *const *keys, size_t n) {
        for (size_t i = 0; i < n; ++i) t[first + i] = entry{keys[i], table};
    };
    auto put_list = [&t](uint32_t first, const char *table, std::initializer_list<const char *> keys) {
        for (const char *k : keys) t[first++] = entry{k, table};
    };
    // Process table: command id 8, and every other id. The pid is written as text ("-" for a
    // service that is not running): a number, or null.
    put(1, "processes", PROC, 7);
    put(55, "processes", PROC, 7);
    t[1].read = t[55].read = json_read::number_or_null;
    // Process CPU table: the default set, command id 4 (a module), command id 7 (vdc given).
    put(8, "processes_cpu", PROC_CPU, 6);
    put(18, "processes_cpu", PROC_CPU, 6);
    put(62, "processes_cpu", PROC_CPU, 6);
    put_list(17, "processes_cpu", {"cpu_module"}); // the CPU module parameter's own number
    // CPU utilisation summary after the CPU table: default set and command id 4.
    put(14, "cpu_util", CPU_UTIL, 3);
    put(24, "cpu_util", CPU_UTIL, 3);
    put_list(27, "cpu_history", {"cpu_percent"});
    // Exit log: command id 10, command id 11, and the all-VDC listing.
    put(28, "process_log", LOG, 7);
    put(68, "process_log", LOG, 7);
    put(37, "process_log", LOG, 7);
    t[35] = entry{"line", "process_log_content", true};
    t[36] = entry{"line", "process_log_content", true};
    put_list(44, "processes_memory_physical", {"pid", "virtual", "physical", "rss", "process"});
    put_list(49, "processes_memory", {"pid", "mem_alloc", "mem_limit", "mem_used", "stack_base_ptr", "process"});
    put_list(82, "load", {"load_1min", "load_5min", "load_15min", "procs_total", "procs_running"});
    put(87, "cpu_states", CPU_UTIL, 3);
    put_list(90, "cpu_states_per_cpu", {"cpu", "user", "kernel", "idle"});
    put_list(94, "memory_usage", {"total_kb", "used_kb", "free_kb"});
    // Module resources: the CPU table (99 also carries a whole error row) and the memory table.
    // Every figure is written as text: numbers again in JSON.
    t[99] = entry{"module", "module_cpu", false, true};
    put_list(102, "module_cpu", {"cpu_5sec", "cpu_1min", "cpu_5min"});
    t[105] = entry{"module", "module_memory", false, true};
    put_list(107, "module_memory", {"module", "total_kb", "used_percent", "free_kb"});
    for (uint32_t n : {99u, 102u, 103u, 104u, 105u, 107u, 108u, 109u, 110u}) t[n].read = json_read::number_or_null;
    return t;
}

// The shell's own commands' fields.
struct own_entry {
    uint32_t number;
    const char *key;
    const char *table;
    json_read read;
};

const own_entry OWN[] = {
    {FIELD_SVC_NAME, "service", "services", json_read::as_field},
    {FIELD_SVC_VDC, "vdc", "services", json_read::number_or_null},
    {FIELD_SVC_TYPE, "type", "services", json_read::as_field},
    {FIELD_SVC_STATE, "state", "services", json_read::as_field},
    {FIELD_SVC_PID, "pid", "services", json_read::number_or_null},
    {FIELD_SVC_UPTIME, "uptime_s", "services", json_read::seconds},
    {FIELD_SVC_STARTS, "start_cnt", "services", json_read::number_or_null},
    {FIELD_SVC_RESTART, "restart", "services", json_read::as_field},
    {FIELD_SVC_LAST_EXIT, "last_exit", "services", json_read::text_or_null},
    {FIELD_SVC_LAST_EXIT_AT, "last_exit_at", "services", json_read::text_or_null},
    {FIELD_CTL_SERVICE, "service", "service_control", json_read::as_field},
    {FIELD_CTL_RESULT, "result", "service_control", json_read::as_field},
    {FIELD_CTL_OLD_PID, "old_pid", "service_control", json_read::number_or_null},
    {FIELD_CTL_PID, "pid", "service_control", json_read::number_or_null},
    {FIELD_CTL_STARTS, "start_cnt", "service_control", json_read::number_or_null},
    {FIELD_CTL_EXIT, "exit", "service_control", json_read::as_field},
    {FIELD_CTL_WAS, "was", "service_control", json_read::as_field},
    {FIELD_AGENT_VERSION, "version", "agent", json_read::as_field},
    {FIELD_AGENT_SOCKET, "socket", "agent", json_read::text_or_null},
    {FIELD_AGENT_PID, "pid", "agent", json_read::number_or_null},
    {FIELD_AGENT_UPTIME, "uptime_s", "agent", json_read::seconds},
    {FIELD_AGENT_STARTED, "started", "agent", json_read::as_field},
    {FIELD_AGENT_SLOT, "slot", "agent", json_read::number_or_null},
    {FIELD_AGENT_ROLE, "role", "agent", json_read::as_field},
    {FIELD_AGENT_SLOTS, "chassis_slots", "agent", json_read::number_or_null},
    {FIELD_AGENT_EMBEDDED, "embedded", "agent", json_read::yes_no},
    {FIELD_AGENT_SERVICES, "services", "agent", json_read::number_or_null},
    {FIELD_AGENT_EVENTS_SENT, "events_sent", "agent", json_read::number_or_null},
    {FIELD_AGENT_EVENTS_DROPPED, "events_dropped", "agent", json_read::number_or_null},
    {FIELD_CORE_SLOT, "slot", "cores", json_read::number_or_null},
    {FIELD_CORE_SERVICE, "service", "cores", json_read::as_field},
    {FIELD_CORE_PID, "pid", "cores", json_read::number_or_null},
    {FIELD_CORE_TIME, "time", "cores", json_read::as_field},
    {FIELD_CORE_SIZE, "size_bytes", "cores", json_read::number_or_null},
    {FIELD_CORE_PATH, "path", "cores", json_read::as_field},
    // Joined to the exit log's rows from the agent (exit_log_fields.h).
    {FIELD_LOG_EXIT_STATUS, "exit_status", "process_log", json_read::as_field},
    {FIELD_LOG_SIGNAL, "signal", "process_log", json_read::as_field},
    {FIELD_LOG_TIME_RFC3339, "log_create_time_rfc3339", "process_log", json_read::as_field},
    {FIELD_EVENT_TIME, "time", "logging", json_read::as_field},
    {FIELD_EVENT_KIND, "kind", "logging", json_read::as_field},
    {FIELD_EVENT_PRIORITY, "priority", "logging", json_read::as_field},
    {FIELD_EVENT_MESSAGE, "message", "logging", json_read::as_field},
    {FIELD_EVENT_FIELDS, "fields", "logging", json_read::as_field},
    {FIELD_VER_SLOT, "slot", "version", json_read::number_or_null},
    {FIELD_VER_ROLE, "role", "version", json_read::as_field},
    {FIELD_VER_VERSION, "version", "version", json_read::as_field},
    {FIELD_VER_LIBRARY, "library", "version", json_read::text_or_null},
    {FIELD_VER_PLATFORM, "platform", "version", json_read::text_or_null},
    {FIELD_VER_HOST, "host", "version", json_read::text_or_null},
    {FIELD_VER_KERNEL, "kernel", "version", json_read::text_or_null},
    {FIELD_VER_STARTED, "started", "version", json_read::as_field},
    {FIELD_VER_UPTIME, "uptime_s", "version", json_read::seconds},
    {FIELD_TECH_STEP, "step", "steps", json_read::as_field},
    {FIELD_TECH_RESULT, "result", "steps", json_read::as_field},
    {FIELD_TECH_ARCHIVE, "archive", "archive", json_read::as_field},
};

} // namespace

field_key key_for(uint32_t number) {
    static const std::array<entry, LAST_FIELD_NUMBER + 1> table = build();
    if (number < table.size() && table[number].key != nullptr) {
        const entry &e = table[number];
        return field_key{e.key, e.table, e.keep_text, e.error_row, e.read};
    }
    for (const own_entry &o : OWN) {
        if (o.number == number) return field_key{o.key, o.table, false, false, o.read};
    }
    // Numbers no command writes (75 to 81, 97, 98, 100, 101, 106) and untagged fields.
    return field_key{"field_" + std::to_string(number), "fields", false, false};
}

} // namespace rvsh
