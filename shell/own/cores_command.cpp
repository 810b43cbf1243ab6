// show cores: the core files that the managed services of every node of the chassis left when
// they crashed, as each node's agent keeps them (slot, service, pid, time, size, path). Only the
// active supervisor gathers them; a standby or a module says where to run it instead.
#include "own/own_commands.h"
#include "own/own_fields.h"

#include <runview/host_services.h>
#include <runview/host_transport.h>
#include <runview/records.h>
#include <runview/rv_errors.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace rvsh {
namespace {

struct node_cores {
    chassis_node at;
    int rc = 0;
    std::vector<rvp::core_file> cores;
};

struct column {
    const char *heading;
    bool left;
    own_field field;
};
const column COLUMNS[] = {
    {"Slot", false, FIELD_CORE_SLOT}, {"Service", true, FIELD_CORE_SERVICE}, {"PID", false, FIELD_CORE_PID},
    {"Time", true, FIELD_CORE_TIME},  {"Size", false, FIELD_CORE_SIZE},      {"Path", true, FIELD_CORE_PATH},
};
constexpr size_t COLUMN_COUNT = std::size(COLUMNS);

} // namespace

int show_cores(cmd_paraminfo *ctx) {
    rxhandle rx = cmd_paraminfo_to_rxhandle(ctx);
    rvp::agent_details d;
    if (!agent_details_or_say(ctx, d)) return 1;
    if (d.on_sup == 0) {
        std::printf("%% this is a module (slot %u): run \"show cores\" on the active supervisor to list the core "
                    "files of the chassis\n",
                    d.slot);
        return 1;
    }
    if (d.sup_state == 2) {
        std::printf("%% this is the standby supervisor (slot %u): run \"show cores\" on the active supervisor to "
                    "list the core files\n",
                    d.slot);
        return 1;
    }
    std::vector<node_cores> nodes;
    for (const chassis_node &at : chassis_nodes(ctx, d)) nodes.push_back({at, 0, {}});
    std::vector<std::vector<std::string>> rows;
    size_t width[COLUMN_COUNT];
    for (size_t c = 0; c < COLUMN_COUNT; ++c) width[c] = std::strlen(COLUMNS[c].heading);
    bool failed = false;
    for (node_cores &n : nodes) {
        if (n.at.answering) n.rc = rvp::cores_list(ctx->q_handle, n.at.node, n.cores);
        failed = failed || !n.at.answering || n.rc != 0;
        for (const rvp::core_file &c : n.cores) {
            rows.push_back({std::to_string(n.at.slot), c.service, c.pid > 0 ? std::to_string(c.pid) : "-",
                            local_time_text(c.time, true), std::to_string(c.size), c.path});
            for (size_t i = 0; i < COLUMN_COUNT; ++i) width[i] = std::max(width[i], rows.back()[i].size());
        }
    }
    if (rows.empty() && !failed) {
        std::printf("No core files are kept on %s.\n", nodes.size() > 1 ? "any node of the chassis" : "this node");
        return 0;
    }
    if (!rows.empty()) {
        // The heading and its rule carry no fields; each row is one call, one row of | json.
        std::string heading, rule, format;
        for (size_t c = 0; c < COLUMN_COUNT; ++c) {
            bool last = c + 1 == COLUMN_COUNT;
            std::string cell = COLUMNS[c].heading;
            std::string pad(last ? 0 : width[c] - cell.size(), ' ');
            heading += (COLUMNS[c].left ? cell + pad : pad + cell) + (last ? "\n" : "  ");
            rule += std::string(width[c], '-') + (last ? "\n" : "  ");
            format += last ? std::string("%s\n")
                           : std::string("%") + (COLUMNS[c].left ? "-" : "") + std::to_string(width[c]) + "s  ";
        }
        cmd_prt(rx, heading.c_str());
        cmd_prt(rx, rule.c_str());
        for (const std::vector<std::string> &cells : rows) {
            cmd_prt_arg a[COLUMN_COUNT];
            for (size_t c = 0; c < COLUMN_COUNT; ++c)
                cmd_prt_arg_make(&a[c], own_tag(COLUMNS[c].field), cells[c].c_str(),
                                 static_cast<uint32_t>(cells[c].size() + 1));
            cmd_prt(rx, format.c_str(), &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]);
        }
    }
    int sent = cmd_prt_send(rx);
    // The nodes that did not answer, after the output, as the module report gives its error rows.
    for (const node_cores &n : nodes) {
        if (!n.at.answering) std::printf("%% slot %u: not answering: its cores are not listed\n", n.at.slot);
        else if (n.rc != 0) std::printf("%% slot %u: its cores could not be listed: %s\n", n.at.slot, syserr2str(n.rc));
    }
    return sent == 0 && !failed ? 0 : 1;
}

} // namespace rvsh
