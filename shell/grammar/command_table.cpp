// The command table as data: what the operator may type, which handler runs it and with which
// command id and parameters, and the help shown by '?'.
#include "grammar/command_table.h"

#include <runview/platform.h>

#include <cstring>

namespace rvsh {
namespace {

const value_kind VALUES[] = {
    {"<vdc>", "a VDC id", PARAM_VDC, 1, 65535, false},
    {"<pid>", "a process id", PARAM_PID, 1, 2147483647, false},
    // Slot numbers are 8 bits wide; the handlers check them against the chassis' slot count.
    {"<slot>", "a slot number", 0, 1, 255, false},
    {"<seconds>", "an interval in seconds", PARAM_INTERVAL, 1, 86400, false},
    {"<lines>", "a number of lines", SHELL_PARAM_LINES, 0, 512, false},
    {"<name>", "a service name", SHELL_PARAM_NAME, 1, MAX_TEXT_VALUE, true},
    {"<path>", "a file path", SHELL_PARAM_PATH, 1, MAX_PATH_VALUE, true},
};

const option_entry OPTIONS[] = {
    {"vdc", "Processes of another VDC", &VALUES[0]},
    {"interval", "Repeat every <seconds> until ctrl-c", &VALUES[3]},
};

// The second id is the one used when "vdc <id>" is given.
const command_entry COMMANDS[] = {
    {"show processes", "runview_cli_show_proc", CMD_PROC, CMD_PROC_VDC, 0, OPT_VDC, section_kind::none},
    {"show processes cpu", "runview_cli_show_proc_cpu", CMD_PROC_CPU, CMD_PROC_CPU_VDC, 0, OPT_VDC, section_kind::none},
    {"show processes cpu sort", "runview_cli_show_proc_cpu", CMD_PROC_CPU_SORT, CMD_PROC_CPU_SORT, 0, OPT_VDC, section_kind::none},
    {"show processes cpu module <slot>", "runview_cli_show_proc_cpu_module", CMD_PROC_CPU_MODULE, CMD_PROC_CPU_MODULE, PARAM_CPU_MODULE, OPT_VDC, section_kind::none},
    {"show processes cpu history", "runview_cli_show_proc_cpu_hist", CMD_PROC_CPU_HISTORY, CMD_PROC_CPU_HISTORY, 0, 0, section_kind::none},
    {"show processes cpu history data", "runview_cli_show_proc_cpu_hist", CMD_PROC_CPU_HISTORY, CMD_PROC_CPU_HISTORY, PARAM_HISTORY_DATA, 0, section_kind::none},
    {"show processes memory", "runview_cli_show_proc_mem", CMD_PROC_MEM, CMD_PROC_MEM_VDC, 0, OPT_VDC, section_kind::none},
    {"show processes memory physical", "runview_cli_show_proc_mem", CMD_PROC_MEM, CMD_PROC_MEM, PARAM_PHYSICAL, 0, section_kind::none},
    {"show processes log", "runview_cli_show_proc_log", CMD_PROC_LOG, CMD_PROC_LOG_VDC, 0, OPT_VDC, section_kind::none},
    {"show processes log vdc-all", "runview_cli_show_proc_log_vdc_all", CMD_PROC_LOG_VDC_ALL, CMD_PROC_LOG_VDC_ALL, 0, 0, section_kind::none},
    {"show processes log pid <pid>", "runview_cli_show_proc_log_pid", CMD_PROC_LOG_PID, CMD_PROC_LOG_PID, PARAM_PID, OPT_VDC, section_kind::paragraphs},
    {"show processes log details", "runview_cli_show_proc_log_details", CMD_PROC_LOG_DETAILS, CMD_PROC_LOG_DETAILS, 0, OPT_VDC, section_kind::paragraphs},
    {"clear processes log pid <pid>", "runview_cli_clear_proc_log_pid", CMD_CLEAR_LOG_PID, CMD_CLEAR_LOG_PID, PARAM_PID, OPT_VDC, section_kind::none},
    {"clear processes log all", "runview_cli_clear_proc_log_all", CMD_CLEAR_LOG_ALL, CMD_CLEAR_LOG_ALL, 0, OPT_VDC, section_kind::none},
    {"clear processes log vdc-all", "runview_cli_clear_proc_log_vdc_all", CMD_CLEAR_LOG_VDC_ALL, CMD_CLEAR_LOG_VDC_ALL, 0, 0, section_kind::none},
    {"show system resources", "runview_show_system_statistics", CMD_SYSTEM_RESOURCES, CMD_SYSTEM_RESOURCES, 0, OPT_INTERVAL, section_kind::indented},
    {"show system resources module <slot>", "runview_show_system_statistics_module", CMD_MODULE_RESOURCES, CMD_MODULE_RESOURCES, PARAM_MODULE, OPT_INTERVAL, section_kind::none},
    {"show system resources module all", "runview_show_system_statistics_module_all", CMD_MODULE_RESOURCES_ALL, CMD_MODULE_RESOURCES_ALL, 0, OPT_INTERVAL, section_kind::none},
    {"show system internal processes cpu", "runview_cli_show_internal_proc_cpu", CMD_INTERNAL_PROC_CPU, CMD_INTERNAL_PROC_CPU, 0, OPT_INTERVAL, section_kind::none},
    {"show system internal processes memory", "runview_cli_show_internal_proc_mem", CMD_INTERNAL_PROC_MEM, CMD_INTERNAL_PROC_MEM, 0, 0, section_kind::none},
    // The shell's own: the pager's page length for the rest of the session.
    {"terminal length <lines>", nullptr, CMD_NONE, CMD_NONE, SHELL_PARAM_LINES, 0, section_kind::none},
    // The shell's and the agent's own commands, run as the library's are (own_commands.h).
    {"show services", "rvsh_show_services", CMD_NONE, CMD_NONE, 0, 0, section_kind::none},
    {"show agent", "rvsh_show_agent", CMD_NONE, CMD_NONE, 0, 0, section_kind::none},
    {"show cores", "rvsh_show_cores", CMD_NONE, CMD_NONE, 0, 0, section_kind::none},
    {"start service <name>", "rvsh_start_service", CMD_NONE, CMD_NONE, SHELL_PARAM_NAME, 0, section_kind::none},
    {"stop service <name>", "rvsh_stop_service", CMD_NONE, CMD_NONE, SHELL_PARAM_NAME, 0, section_kind::none},
    {"restart service <name>", "rvsh_restart_service", CMD_NONE, CMD_NONE, SHELL_PARAM_NAME, 0, section_kind::none},
    {"show logging", "rvsh_show_logging", CMD_NONE, CMD_NONE, 0, 0, section_kind::none},
    {"clear logging", "rvsh_clear_logging", CMD_NONE, CMD_NONE, 0, 0, section_kind::none},
    {"show version", "rvsh_show_version", CMD_NONE, CMD_NONE, 0, 0, section_kind::none},
    {"show tech-support", "rvsh_show_tech_support", CMD_NONE, CMD_NONE, 0, 0, section_kind::none},
    {"show tech-support file <path>", "rvsh_show_tech_support", CMD_NONE, CMD_NONE, SHELL_PARAM_PATH, 0, section_kind::none},
};

const word_help HELP[] = {
    {"show", "Show the state of this host"},
    {"clear", "Clear recorded state"},
    {"show processes", "Process table of the VDC"},
    {"show processes cpu", "CPU use of each process, and the CPU summary"},
    {"show processes cpu sort", "Sorted by CPU share over the last second"},
    {"show processes cpu module", "Processes of one line-card module"},
    {"show processes cpu history", "CPU use graphs: per second, per minute, per hour"},
    {"show processes cpu history data", "The last 60 seconds as numbers"},
    {"show processes memory", "Memory of each process"},
    {"show processes memory physical", "Virtual, physical and resident memory of the services"},
    {"show processes log", "Exit log of the VDC's processes"},
    {"show processes log vdc-all", "Exit log of every VDC"},
    {"show processes log pid", "Log files of one process id"},
    {"show processes log details", "Log files of every entry"},
    {"clear processes", "Process exit log"},
    {"clear processes log", "Remove exit log entries"},
    {"clear processes log pid", "Entries of one process id"},
    {"clear processes log all", "Every entry of the VDC"},
    {"clear processes log vdc-all", "Every entry of every VDC"},
    {"show system", "System-wide figures"},
    {"show system resources", "Load, processes, CPU states and memory"},
    {"show system resources module", "CPU and memory of one module"},
    {"show system resources module all", "CPU and memory of every module"},
    {"show system internal", "Diagnostic snapshots"},
    {"show system internal processes", "Snapshots of the host's own process view"},
    {"show system internal processes cpu", "Processes by CPU use (top)"},
    {"show system internal processes memory", "Processes by memory use (ps)"},
    {"terminal", "Settings of this terminal session"},
    {"terminal length", "Lines per page before --More-- (0: no paging)"},
    {"show services", "The agent's managed services: state, pid, uptime, starts, last exit"},
    {"show agent", "Which agent answers: socket, pid, version, uptime, slot, role"},
    {"show cores", "Core files the crashed services of every node left (on the active supervisor)"},
    {"start", "Start a managed service (root, the agent's user or its admin group)"},
    {"start service", "Start a service that is down"},
    {"stop", "Stop a managed service (root, the agent's user or its admin group)"},
    {"stop service", "Stop a service; it stays down until started"},
    {"restart", "Restart a managed service (root, the agent's user or its admin group)"},
    {"restart service", "Stop a service and start it again"},
    {"show logging", "The agent's recent events: starts, exits, modules, refusals, thresholds"},
    {"clear logging", "Remove the agent's recent events (root or the agent's admin group)"},
    {"show version", "Versions of runview, its libraries and every node's agent; host, kernel, uptime"},
    {"show tech-support", "Every show command of the chassis in one .tar.gz for support (admin group)"},
    {"show tech-support file", "Where the archive goes (default: the agent's state folder)"},
};

} // namespace

std::span<const command_entry> commands() { return COMMANDS; }

std::span<const word_help> word_helps() { return HELP; }
std::span<const option_entry> options() { return OPTIONS; }
std::span<const value_kind> values() { return VALUES; }

const option_entry *option_for(unsigned bit) {
    switch (bit) {
    case OPT_VDC: return &OPTIONS[0];
    case OPT_INTERVAL: return &OPTIONS[1];
    default: return nullptr;
    }
}

const value_kind *value_named(const char *name, size_t len) {
    for (const value_kind &v : VALUES) {
        if (std::strlen(v.name) == len && std::strncmp(v.name, name, len) == 0) return &v;
    }
    return nullptr;
}

} // namespace rvsh
