// The fields of every command's output, a table per output: the library's field numbers as its
// handlers write them, and the shell's own commands' (own_fields.h).
#include "render/output_fields.h"

#include "own/own_fields.h"

namespace rvsh {
namespace {

using enum json_type;
using enum field_form;

// show processes: CMD_PROC, then every other id (CMD_PROC_VDC, "vdc" given). The pid is written as text
// ("-" for a service that is not running): a number, or null.
const field_row PROCESSES[] = {
    {1, "pid", number}, {2, "state"}, {3, "pc"}, {4, "start_cnt"}, {5, "tty"}, {6, "type"}, {7, "process"},
    {55, "pid", number}, {56, "state"}, {57, "pc"}, {58, "start_cnt"}, {59, "tty"}, {60, "type"}, {61, "process"},
};

// show processes cpu: the default set (CMD_PROC_CPU, CMD_PROC_CPU_SORT), CMD_PROC_CPU_MODULE,
// CMD_PROC_CPU_VDC ("vdc" given); and the CPU module parameter's own number.
const field_row PROCESSES_CPU[] = {
    {8, "pid"}, {9, "runtime_ms"}, {10, "invoked"}, {11, "usecs"}, {12, "cpu_1sec"}, {13, "process"},
    {18, "pid"}, {19, "runtime_ms"}, {20, "invoked"}, {21, "usecs"}, {22, "cpu_1sec"}, {23, "process"},
    {62, "pid"}, {63, "runtime_ms"}, {64, "invoked"}, {65, "usecs"}, {66, "cpu_1sec"}, {67, "process"},
    {17, "cpu_module"},
};

// The CPU utilisation summary after the CPU table: the default set and CMD_PROC_CPU_MODULE's.
const field_row CPU_UTIL[] = {
    {14, "user"}, {15, "kernel"}, {16, "idle"},
    {24, "user"}, {25, "kernel"}, {26, "idle"},
};

const field_row CPU_HISTORY[] = {{27, "cpu_percent"}};

// show processes log: CMD_PROC_LOG, CMD_PROC_LOG_VDC, CMD_PROC_LOG_VDC_ALL; then what the shell
// joins to each row from the agent's exit log (exit_log_fields.h).
const field_row PROCESS_LOG[] = {
    {28, "vdc"}, {29, "process"}, {30, "pid"}, {31, "normal_exit"}, {32, "stack"}, {33, "core"}, {34, "log_create_time"},
    {68, "vdc"}, {69, "process"}, {70, "pid"}, {71, "normal_exit"}, {72, "stack"}, {73, "core"}, {74, "log_create_time"},
    {37, "vdc"}, {38, "process"}, {39, "pid"}, {40, "normal_exit"}, {41, "stack"}, {42, "core"}, {43, "log_create_time"},
    {FIELD_LOG_EXIT_STATUS, "exit_status"},
    {FIELD_LOG_SIGNAL, "signal"},
    {FIELD_LOG_TIME_RFC3339, "log_create_time_rfc3339"},
};

// The log files' lines: show processes log details, show processes log pid P.
const field_row PROCESS_LOG_CONTENT[] = {{35, "line", by_kind, exact}, {36, "line", by_kind, exact}};

const field_row PROCESSES_MEMORY_PHYSICAL[] = {
    {44, "pid"}, {45, "virtual"}, {46, "physical"}, {47, "rss"}, {48, "process"},
};

const field_row PROCESSES_MEMORY[] = {
    {49, "pid"}, {50, "mem_alloc"}, {51, "mem_limit"}, {52, "mem_used"}, {53, "stack_base_ptr"}, {54, "process"},
};

// show system resources.
const field_row LOAD[] = {
    {82, "load_1min"}, {83, "load_5min"}, {84, "load_15min"}, {85, "procs_total"}, {86, "procs_running"},
};
const field_row CPU_STATES[] = {{87, "user"}, {88, "kernel"}, {89, "idle"}};
const field_row CPU_STATES_PER_CPU[] = {{90, "cpu"}, {91, "user"}, {92, "kernel"}, {93, "idle"}};
const field_row MEMORY_USAGE[] = {{94, "total_kb"}, {95, "used_kb"}, {96, "free_kb"}};

// Module resources: every figure is written as text, a number again in JSON. The CPU table's
// module field also carries a whole error row; the memory table has a field of its own for it.
const field_row MODULE_CPU[] = {
    {99, "module", number, error_row}, {102, "cpu_5sec", number}, {103, "cpu_1min", number}, {104, "cpu_5min", number},
};
const field_row MODULE_MEMORY[] = {
    {105, "module", number, error_row},
    {107, "module", number}, {108, "total_kb", number}, {109, "used_percent", number}, {110, "free_kb", number},
};

// The shell's own commands.
const field_row SERVICES[] = {
    {FIELD_SVC_NAME, "service"},
    {FIELD_SVC_VDC, "vdc", number},
    {FIELD_SVC_TYPE, "type"},
    {FIELD_SVC_STATE, "state"},
    {FIELD_SVC_PID, "pid", number},
    {FIELD_SVC_UPTIME, "uptime_s", seconds},
    {FIELD_SVC_STARTS, "start_cnt", number},
    {FIELD_SVC_RESTART, "restart"},
    {FIELD_SVC_LAST_EXIT, "last_exit", text},
    {FIELD_SVC_LAST_EXIT_AT, "last_exit_at", text},
};

const field_row SERVICE_CONTROL[] = {
    {FIELD_CTL_SERVICE, "service"},
    {FIELD_CTL_RESULT, "result"},
    {FIELD_CTL_OLD_PID, "old_pid", number},
    {FIELD_CTL_PID, "pid", number},
    {FIELD_CTL_STARTS, "start_cnt", number},
    {FIELD_CTL_EXIT, "exit"},
    {FIELD_CTL_WAS, "was"},
};

const field_row AGENT[] = {
    {FIELD_AGENT_VERSION, "version"},
    {FIELD_AGENT_SOCKET, "socket", text},
    {FIELD_AGENT_PID, "pid", number},
    {FIELD_AGENT_UPTIME, "uptime_s", seconds},
    {FIELD_AGENT_STARTED, "started"},
    {FIELD_AGENT_SLOT, "slot", number},
    {FIELD_AGENT_ROLE, "role"},
    {FIELD_AGENT_SLOTS, "chassis_slots", number},
    {FIELD_AGENT_EMBEDDED, "embedded", yes_no},
    {FIELD_AGENT_SERVICES, "services", number},
    {FIELD_AGENT_EVENTS_SENT, "events_sent", number},
    {FIELD_AGENT_EVENTS_DROPPED, "events_dropped", number},
};

const field_row CORES[] = {
    {FIELD_CORE_SLOT, "slot", number},
    {FIELD_CORE_SERVICE, "service"},
    {FIELD_CORE_PID, "pid", number},
    {FIELD_CORE_TIME, "time"},
    {FIELD_CORE_SIZE, "size_bytes", number},
    {FIELD_CORE_PATH, "path"},
};

const field_row LOGGING[] = {
    {FIELD_EVENT_TIME, "time"},
    {FIELD_EVENT_KIND, "kind"},
    {FIELD_EVENT_PRIORITY, "priority"},
    {FIELD_EVENT_MESSAGE, "message"},
    {FIELD_EVENT_FIELDS, "fields"},
};

const field_row VERSION[] = {
    {FIELD_VER_SLOT, "slot", number},
    {FIELD_VER_ROLE, "role"},
    {FIELD_VER_VERSION, "version"},
    {FIELD_VER_LIBRARY, "library", text},
    {FIELD_VER_PLATFORM, "platform", text},
    {FIELD_VER_HOST, "host", text},
    {FIELD_VER_KERNEL, "kernel", text},
    {FIELD_VER_STARTED, "started"},
    {FIELD_VER_UPTIME, "uptime_s", seconds},
};

// show tech-support: a row per step, then the archive.
const field_row TECH_STEPS[] = {{FIELD_TECH_STEP, "step"}, {FIELD_TECH_RESULT, "result"}};
const field_row TECH_ARCHIVE[] = {{FIELD_TECH_ARCHIVE, "archive"}};

const output_fields OUTPUTS[] = {
    {"processes", PROCESSES},
    {"processes_cpu", PROCESSES_CPU},
    {"cpu_util", CPU_UTIL},
    {"cpu_history", CPU_HISTORY},
    {EXIT_LOG_TABLE, PROCESS_LOG},
    {LOG_CONTENT_TABLE, PROCESS_LOG_CONTENT},
    {"processes_memory_physical", PROCESSES_MEMORY_PHYSICAL},
    {"processes_memory", PROCESSES_MEMORY},
    {"load", LOAD},
    {"cpu_states", CPU_STATES},
    {"cpu_states_per_cpu", CPU_STATES_PER_CPU},
    {"memory_usage", MEMORY_USAGE},
    {"module_cpu", MODULE_CPU},
    {"module_memory", MODULE_MEMORY},
    {"services", SERVICES},
    {"service_control", SERVICE_CONTROL},
    {"agent", AGENT},
    {"cores", CORES},
    {"logging", LOGGING},
    {"version", VERSION},
    {"steps", TECH_STEPS},
    {"archive", TECH_ARCHIVE},
};

} // namespace

std::span<const output_fields> outputs() { return OUTPUTS; }

field_place field_of(uint32_t number) {
    for (const output_fields &o : OUTPUTS) {
        for (const field_row &r : o.rows) {
            if (r.number == number) return field_place{&o, &r};
        }
    }
    return field_place{};
}

} // namespace rvsh
