// show services, and start, stop and restart service: the agent's managed services as an
// operator sees them (one row each), and their control by an admin. A refusal is the agent's
// (RVE_NOT_PERMITTED): the shell says why after the output, as for clearing the exit log.
#include "grammar/command_table.h"
#include "own/own_commands.h"
#include "own/own_fields.h"

#include <runview/host_transport.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace rvsh {
namespace {

// The arguments of one cmd_prt call: each text kept alive beside its argument.
struct fields {
    std::vector<std::string> texts;
    std::vector<cmd_prt_arg> args;
    explicit fields(size_t n) {
        texts.reserve(n);
        args.reserve(n);
    }
    const cmd_prt_arg *add(own_field f, std::string text) {
        texts.push_back(std::move(text));
        args.emplace_back();
        cmd_prt_arg_make(&args.back(), own_tag(f), texts.back().c_str(),
                         static_cast<uint32_t>(texts.back().size() + 1));
        return &args.back();
    }
};

const char *type_text(uint32_t type) {
    static const char *const names[] = {"U", "O", "VU", "VL", "VG"};
    return type < 5 ? names[type] : "X";
}

const char *state_text(uint32_t state) {
    switch (state) {
    case rvw::SERVICE_RUNNING: return "running";
    case rvw::SERVICE_RESTARTING: return "restarting";
    case rvw::SERVICE_STOPPED: return "stopped";
    case rvw::SERVICE_EXITED: return "exited";
    case rvw::SERVICE_FAILED: return "failed";
    default: return "unknown";
    }
}

std::string restart_text(const rvp::service_status &s) {
    std::string out = s.restart == rvw::SERVICE_RESTART_ALWAYS  ? "always"
                      : s.restart == rvw::SERVICE_RESTART_NEVER ? "never"
                                                                : "on-failure";
    if (s.max_restarts != 0) out += ", max " + std::to_string(s.max_restarts);
    return out;
}

// "status 1", "signal 9 (SIGKILL)", "signal 11 (SIGSEGV), core dumped".
std::string wait_text(int status) {
    if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char *abbrev = ::sigabbrev_np(sig);
        std::string out = "signal " + std::to_string(sig);
        if (abbrev != nullptr) out += std::string(" (SIG") + abbrev + ")";
        if (WCOREDUMP(status)) out += ", core dumped";
        return out;
    }
    return "wait status " + std::to_string(status);
}

std::string last_exit_text(const rvp::service_status &s) {
    if (!s.has_exit) return "-";
    return wait_text(s.exit_status) + (s.exit_by_request ? ", by request" : "");
}

std::string pid_text(int32_t pid) { return pid > 0 ? std::to_string(pid) : "-"; }

// Whether an exchange of this command got no valid reply: the shell reports that itself
// ("% output incomplete"), so the command ends quietly as the library's handlers do.
bool transport_failed() { return rvp::transport_faults().failed != 0; }

const char *name_param(const cmd_paraminfo *ctx) {
    for (int i = 0; i < ctx->param_count; ++i) {
        if (ctx->params[i] != nullptr && ctx->params[i]->id == SHELL_PARAM_NAME)
            return static_cast<const char *>(ctx->params[i]->value);
    }
    return "";
}

// Why an agent has none: the one inside rvsh never runs any.
void say_no_services(uint32_t q_handle) {
    rvp::agent_details d;
    if (rvp::agent_details_get(q_handle, d) == 0 && d.embedded)
        std::printf("No managed services: the agent inside rvsh runs none (they run under rvagent).\n");
    else
        std::printf("No managed services are configured.\n");
}

struct column {
    const char *heading;
    bool left; // texts to the left, numbers to the right
};

const column COLUMNS[] = {
    {"Service", true}, {"VDC", false},     {"Type", true},      {"State", true},     {"PID", false},
    {"Uptime", false}, {"Starts", false},  {"Restart", true},   {"Last exit", true}, {"At", true},
};
constexpr size_t COLUMN_COUNT = std::size(COLUMNS);
const own_field COLUMN_FIELDS[COLUMN_COUNT] = {
    FIELD_SVC_NAME,   FIELD_SVC_VDC,    FIELD_SVC_TYPE,    FIELD_SVC_STATE,     FIELD_SVC_PID,
    FIELD_SVC_UPTIME, FIELD_SVC_STARTS, FIELD_SVC_RESTART, FIELD_SVC_LAST_EXIT, FIELD_SVC_LAST_EXIT_AT,
};

std::vector<std::string> cells_of(const rvp::service_status &s) {
    return {s.name,
            std::to_string(s.vdc),
            type_text(s.type),
            state_text(s.state),
            pid_text(s.pid),
            s.state == rvw::SERVICE_RUNNING ? duration_text(s.uptime_s) : "-",
            std::to_string(s.start_count),
            restart_text(s),
            last_exit_text(s),
            s.has_exit ? local_time_text(s.exit_time, true) : "-"};
}

// "%-7s  %3s  ...  %s\n" for these widths (the last column unpadded).
std::string row_format(const size_t *width) {
    std::string f;
    for (size_t c = 0; c < COLUMN_COUNT; ++c) {
        if (c + 1 == COLUMN_COUNT) {
            f += "%s\n";
            break;
        }
        f += std::string("%") + (COLUMNS[c].left ? "-" : "") + std::to_string(width[c]) + "s  ";
    }
    return f;
}

int control(cmd_paraminfo *ctx, uint32_t action, const char *verb) {
    rxhandle rx = cmd_paraminfo_to_rxhandle(ctx);
    std::string name = name_param(ctx);
    rvp::service_control_result res;
    int rc = rvp::service_control(ctx->q_handle, action, name, res);
    if (rc == RVE_NOT_PERMITTED || (rc != 0 && transport_failed())) return 1; // the shell says why
    if (rc == RVE_NOT_FOUND) {
        std::vector<rvp::service_status> all;
        std::string known;
        if (rvp::services_list(ctx->q_handle, all) == 0) {
            for (const rvp::service_status &s : all) known += (known.empty() ? "" : ", ") + s.name;
        }
        if (known.empty()) std::printf("%% no service named \"%s\": the agent has no managed services\n", name.c_str());
        else std::printf("%% no service named \"%s\" (services: %s)\n", name.c_str(), known.c_str());
        return 1;
    }
    if (rc != 0) {
        std::printf("%% cannot %s service %s: %s\n", verb, name.c_str(), syserr2str(rc));
        return 1;
    }
    const rvp::service_status &was = res.before, &now = res.after;
    bool was_running = was.state == rvw::SERVICE_RUNNING;
    if (res.outcome == rvw::SERVICE_CONTROL_FAILED) {
        if (was_running && now.pid == was.pid)
            std::printf("%% service %s (pid %d) did not end, even on SIGKILL; it still runs\n", name.c_str(), was.pid);
        else
            std::printf("%% service %s could not be started (the agent's log says why)\n", name.c_str());
        return 1;
    }
    fields f(8);
    const cmd_prt_arg *svc = f.add(FIELD_CTL_SERVICE, name);
    bool already = res.outcome == rvw::SERVICE_CONTROL_ALREADY;
    if (action == rvw::SERVICE_START && already) {
        cmd_prt(rx, "Service %s is %s: pid %s, start count %s\n", svc, f.add(FIELD_CTL_RESULT, "already running"),
                f.add(FIELD_CTL_PID, pid_text(now.pid)), f.add(FIELD_CTL_STARTS, std::to_string(now.start_count)));
    } else if (action == rvw::SERVICE_STOP && already) {
        cmd_prt(rx, "Service %s is %s (%s)\n", svc, f.add(FIELD_CTL_RESULT, "not running"),
                f.add(FIELD_CTL_WAS, state_text(now.state)));
    } else if (action == rvw::SERVICE_STOP && was_running) {
        cmd_prt(rx, "Service %s %s: pid %s, %s\n", svc, f.add(FIELD_CTL_RESULT, "stopped"),
                f.add(FIELD_CTL_OLD_PID, pid_text(was.pid)), f.add(FIELD_CTL_EXIT, wait_text(now.exit_status)));
    } else if (action == rvw::SERVICE_STOP) {
        cmd_prt(rx, "Service %s %s: its restart is called off (it was %s)\n", svc, f.add(FIELD_CTL_RESULT, "stopped"),
                f.add(FIELD_CTL_WAS, state_text(was.state)));
    } else if (action == rvw::SERVICE_RESTART && was_running) {
        cmd_prt(rx, "Service %s %s: pid %s -> %s, start count %s\n", svc, f.add(FIELD_CTL_RESULT, "restarted"),
                f.add(FIELD_CTL_OLD_PID, pid_text(was.pid)), f.add(FIELD_CTL_PID, pid_text(now.pid)),
                f.add(FIELD_CTL_STARTS, std::to_string(now.start_count)));
    } else {
        cmd_prt(rx, "Service %s %s (it was %s): pid %s, start count %s\n", svc, f.add(FIELD_CTL_RESULT, "started"),
                f.add(FIELD_CTL_WAS, state_text(was.state)), f.add(FIELD_CTL_PID, pid_text(now.pid)),
                f.add(FIELD_CTL_STARTS, std::to_string(now.start_count)));
    }
    return cmd_prt_send(rx) == 0 ? 0 : 1;
}

} // namespace

int show_services(cmd_paraminfo *ctx) {
    rxhandle rx = cmd_paraminfo_to_rxhandle(ctx);
    std::vector<rvp::service_status> all;
    int rc = rvp::services_list(ctx->q_handle, all);
    if (rc != 0) {
        if (!transport_failed()) std::printf("%% the agent cannot list its services: %s\n", syserr2str(rc));
        return 1;
    }
    if (all.empty()) {
        say_no_services(ctx->q_handle);
        return 0;
    }
    std::vector<std::vector<std::string>> rows;
    size_t width[COLUMN_COUNT];
    for (size_t c = 0; c < COLUMN_COUNT; ++c) width[c] = std::strlen(COLUMNS[c].heading);
    for (const rvp::service_status &s : all) {
        rows.push_back(cells_of(s));
        for (size_t c = 0; c < COLUMN_COUNT; ++c) width[c] = std::max(width[c], rows.back()[c].size());
    }
    std::string format = row_format(width);
    // The heading and its rule: text without fields, left out of | json (no '%' in them).
    std::string heading, rule;
    for (size_t c = 0; c < COLUMN_COUNT; ++c) {
        std::string cell = COLUMNS[c].heading;
        if (c + 1 == COLUMN_COUNT) {
            heading += cell + "\n";
            rule += std::string(width[c], '-') + "\n";
            break;
        }
        std::string pad(width[c] - cell.size(), ' ');
        heading += (COLUMNS[c].left ? cell + pad : pad + cell) + "  ";
        rule += std::string(width[c], '-') + "  ";
    }
    cmd_prt(rx, heading.c_str());
    cmd_prt(rx, rule.c_str());
    for (const std::vector<std::string> &cells : rows) {
        fields f(COLUMN_COUNT);
        const cmd_prt_arg *a[COLUMN_COUNT];
        for (size_t c = 0; c < COLUMN_COUNT; ++c) a[c] = f.add(COLUMN_FIELDS[c], cells[c]);
        cmd_prt(rx, format.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
    }
    return cmd_prt_send(rx) == 0 ? 0 : 1;
}

int start_service(cmd_paraminfo *ctx) { return control(ctx, rvw::SERVICE_START, "start"); }
int stop_service(cmd_paraminfo *ctx) { return control(ctx, rvw::SERVICE_STOP, "stop"); }
int restart_service(cmd_paraminfo *ctx) { return control(ctx, rvw::SERVICE_RESTART, "restart"); }

} // namespace rvsh
