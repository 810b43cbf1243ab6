// The command's fault report, written in the command's process and read by the shell.
#include "run/fault_report.h"

#include "run/error_text.h"

#include <runview/records.h>
#include <runview/rv_errors.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace rvsh {
namespace {

// One module's failure as the operator reads it: the code and errno the library's own line
// shows as numbers, named.
std::string module_fault_line(const rvp::module_fault &f) {
    const char *name = strerrorname_np(f.errnum);
    char line[256];
    std::snprintf(line, sizeof line, "module %u failed: %s (ret %d is 0x%x, errnum %d is %s)", f.slot,
                  syserr2str(f.code), f.code, static_cast<unsigned>(f.code), f.errnum,
                  name != nullptr ? name : "unknown");
    return line;
}

// A refusal, with the hint of who has the rights when it was for want of them.
void print_refusal(const std::string &reason, const pipeline &line) {
    const std::string &w = line.cmd.words;
    bool rights = reason == syserr2str(RVE_NOT_PERMITTED);
    bool clearing = rights && w.rfind("clear ", 0) == 0;
    bool controlling = rights && (w.rfind("start service ", 0) == 0 || w.rfind("stop service ", 0) == 0 ||
                                  w.rfind("restart service ", 0) == 0);
    print_error("%% refused by the agent: %s%s\n", reason.c_str(),
                clearing      ? " (clearing the exit log takes root, the agent's own user or its admin group)"
                : controlling ? " (starting, stopping and restarting a service take root, the agent's own user or its admin group)"
                              : "");
}

} // namespace

std::string fault_report(const rvp::exchange_faults &f) {
    std::string out;
    if (f.failed != 0) {
        // A module's failure names the module: its slot is all the operator gave.
        uint32_t slot = node_address_slot(f.last_node);
        std::string whom = slot != 0 ? "module " + std::to_string(slot) + ": " : std::string();
        std::string why = syserr2str(f.last_failure);
        if (f.last_failure == RVE_LISTING_BOUND)
            why += " (" + std::to_string(rvp::transport_listing_max_rows()) + ", --max-rows)";
        out += "incomplete " + whom + why + "\n";
    }
    if (f.refused != 0) out += std::string("refused ") + syserr2str(f.last_refusal) + "\n";
    uint32_t kept = f.module_count < rvp::MODULE_FAULTS_MAX ? f.module_count : rvp::MODULE_FAULTS_MAX;
    for (uint32_t i = 0; i < kept; ++i) out += "module " + module_fault_line(f.modules[i]) + "\n";
    return out;
}

void print_report(int fd, const pipeline &line) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    size_t pos = 0;
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        std::string l = text.substr(pos, nl - pos);
        if (l.rfind("module ", 0) == 0) print_error("%% %s\n", l.c_str() + 7);
        else if (l.rfind("incomplete ", 0) == 0) print_error("%% output incomplete: %s\n", l.c_str() + 11);
        else if (l.rfind("refused ", 0) == 0) print_refusal(l.substr(8), line);
    }
    std::fflush(stderr);
}

} // namespace rvsh
