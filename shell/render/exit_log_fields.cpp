// The exit log's JSON fields of the shell's own, joined from the agent's exit log.
#include "render/exit_log_fields.h"

#include "own/own_fields.h"
#include "render/output_fields.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace rvsh {
namespace {

// A listing row of the exit log: its seven fields of one tag set, VDC first (output_fields.cpp);
// the PID column is 2 after it and the Log-create-time column 6.
constexpr size_t LOG_COLUMNS = 7;
constexpr size_t PID_COLUMN = 2, TIME_COLUMN = 6;

// The row's VDC, pid and time text when it is a row of the exit log listing.
bool read_row(const rvp::out_row &row, uint32_t &vdc, int32_t &pid, const std::string *&time_text) {
    if (row.fields.size() != LOG_COLUMNS) return false;
    uint32_t first = CMD_FIELD_NUMBER(row.fields[0].tag);
    field_place at = field_of(first);
    bool known = at.row != nullptr && std::strcmp(at.output->table, EXIT_LOG_TABLE) == 0 &&
                 std::strcmp(at.row->key, "vdc") == 0;
    if (!known || CMD_FIELD_NUMBER(row.fields[PID_COLUMN].tag) != first + PID_COLUMN ||
        CMD_FIELD_NUMBER(row.fields[TIME_COLUMN].tag) != first + TIME_COLUMN)
        return false;
    char *end = nullptr;
    vdc = static_cast<uint32_t>(std::strtoul(row.fields[0].text.c_str(), &end, 10));
    if (end == nullptr || *end != '\0') return false;
    pid = static_cast<int32_t>(std::strtol(row.fields[PID_COLUMN].text.c_str(), &end, 10));
    if (end == nullptr || *end != '\0') return false;
    time_text = &row.fields[TIME_COLUMN].text;
    return true;
}

// The creation time as the library's row shows it: ctime's text in local time, with its newline.
std::string ctime_text(int64_t when) {
    time_t t = static_cast<time_t>(when);
    char buf[32];
    return ctime_r(&t, buf) != nullptr ? std::string(buf) : std::string("\n");
}

// The first entry not joined yet with this VDC, pid and time: a pid used again within one second
// gives its entries to the rows in order, as both come in the log's order.
const rvp::exit_status_entry *take_entry(exit_log_join &join, uint32_t vdc, int32_t pid, const std::string &time_text) {
    for (size_t i = 0; i < join.entries.size(); ++i) {
        const rvp::exit_status_entry &e = join.entries[i];
        if (join.used[i] || e.vdc != vdc || e.pid != pid || ctime_text(e.time) != time_text) continue;
        join.used[i] = true;
        return &e;
    }
    return nullptr;
}

rvp::out_field field(own_field number, uint32_t kind, std::string text) {
    return rvp::out_field{CMD_FIELD_TAG(kind, number), kind, std::move(text)};
}

} // namespace

bool lists_exit_log(const char *handler) {
    return handler != nullptr && (std::strcmp(handler, "runview_cli_show_proc_log") == 0 ||
                                  std::strcmp(handler, "runview_cli_show_proc_log_vdc_all") == 0);
}

int32_t exit_status_of_wait(int32_t wait_status) {
    int ws = static_cast<int>(wait_status);
    if (WIFEXITED(ws)) return WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
    return -1;
}

int32_t signal_of_wait(int32_t wait_status) {
    int ws = static_cast<int>(wait_status);
    return WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
}

std::string rfc3339_local(int64_t when) {
    time_t t = static_cast<time_t>(when);
    std::tm parts{};
    char text[32], offset[8];
    if (localtime_r(&t, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts) == 0 ||
        std::strftime(offset, sizeof offset, "%z", &parts) != 5)
        return "";
    return std::string(text) + std::string(offset, 3) + ":" + std::string(offset + 3, 2);
}

void add_exit_fields(exit_log_join &join, std::vector<rvp::out_row> &rows) {
    if (!join.active) return;
    for (rvp::out_row &row : rows) {
        uint32_t vdc = 0;
        int32_t pid = 0;
        const std::string *time_text = nullptr;
        if (!read_row(row, vdc, pid, time_text)) continue;
        if (!join.fetched) {
            join.fetched = true;
            // Every VDC at once: the all-VDC listing needs them all, and the log is short.
            if (rvp::exit_log_list(RV_NO_QUEUE, 0, join.entries) != 0) join.entries.clear();
            join.used.assign(join.entries.size(), false);
        }
        const rvp::exit_status_entry *e = take_entry(join, vdc, pid, *time_text);
        if (e == nullptr) continue;
        row.fields.push_back(field(FIELD_LOG_EXIT_STATUS, FT_INT, std::to_string(exit_status_of_wait(e->wait_status))));
        row.fields.push_back(field(FIELD_LOG_SIGNAL, FT_INT, std::to_string(signal_of_wait(e->wait_status))));
        row.fields.push_back(field(FIELD_LOG_TIME_RFC3339, FT_STRING, rfc3339_local(e->time)));
    }
}

} // namespace rvsh
