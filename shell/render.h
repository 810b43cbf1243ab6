// Rendering of a command's output channel: its text as written, through the line filters, or
// its tagged fields as one JSON document per send.
#pragma once

#include "parse.h"

#include <runview/host_output.h>

#include <regex.h>

#include <string>
#include <vector>

namespace rvsh {

struct renderer {
    std::vector<filter> filters;
    std::vector<regex_t> patterns; // one per include/exclude filter, in order
    int out_fd = 1;
    bool sent = false;             // a send carried text or rows
};

// Prepares the filters (patterns compiled); false with a message.
bool renderer_open(renderer &r, const std::vector<filter> &filters, int out_fd, std::string &err);
void renderer_close(renderer &r);

// What one send shows: the text through the filters, the count, or the JSON document.
std::string render_batch(renderer &r, const rvp::out_batch &batch);
// What the end of the command adds: "0" for a count when nothing was sent.
std::string render_end(const renderer &r);

// The JSON document of one send: rows grouped by table, keys from the field table.
std::string batch_json(const rvp::out_batch &batch);

// The sink for the output channel (user: a renderer); writes to out_fd after the console's
// pending text, so both keep the order in which the handler wrote them.
int renderer_sink(rxhandle rx, const rvp::out_batch &batch, void *user);

} // namespace rvsh
