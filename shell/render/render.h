// Rendering of a command's output: the output channel's text and the console's text, in the
// order the handler wrote them, shown printable and through the line filters; or, with
// "| json", one JSON document per pass (the fields, the console lines, the history figures).
// A pass is the whole command, or one send of a repeating report.
#pragma once

#include "run/console_capture.h"
#include "render/exit_log_fields.h"
#include "render/json_doc.h"
#include "render/line_filters.h"
#include "grammar/parse.h"

#include <runview/host_output.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace rvsh {

struct renderer {
    std::mutex m; // the sink (the handler's thread) and the console pump take turns
    line_filters lf;
    bool json = false;
    bool repeating = false; // each send ends a pass, whose time is noted
    bool history = false;   // the CPU history graphs: their figures go into the document
    int out_fd = 1;
    int note_fd = -1;       // where each pass's time goes; -1: nowhere
    console_capture *console = nullptr;
    rxhandle rx = 0;        // the command's output handle
    // Console text written while channel text waited for its send, with where it stood in that
    // text: it is shown in its place when the send comes.
    std::vector<std::pair<size_t, std::string>> held_console;

    std::string partial;    // the text after the last newline
    json_pass doc;
    exit_log_join exit_log; // the exit log's rows get the agent's fields in JSON
    bool pass_has_input = false;
    size_t rows = 0;        // rows (cmd_prt calls with fields) the command sent, every pass
    size_t written = 0;     // bytes of text the command sent or wrote on its console
    unsigned passes = 0;    // passes ended
    bool write_failed = false;
};

// Prepares r for the command line; the patterns were compiled by the parser.
void renderer_open(renderer &r, const pipeline &line, int out_fd, int note_fd);

// Console text as it arrives (a console_feed; the caller holds r.m).
void render_console(void *r, std::string_view text);

// The sink for the output channel (user: a renderer).
int renderer_sink(rxhandle rx, const rvp::out_batch &batch, void *user);

// The output channel's write hook (user: a renderer): the console written so far is placed
// before what the next cmd_prt writes.
void renderer_before_write(rxhandle rx, void *user);

// The end of the command: the open pass ends (a JSON document is always written, "{}" at the
// least, and a count always). false when writing failed.
bool render_finish(renderer &r);

// The note of a pass's time: "[pass 2 at 2026-12-23 20:10:01.123 +0000]".
std::string pass_note(unsigned pass);

// Writes s whole to fd (a write cut short by a signal goes on); false when the fd fails.
bool write_all(int fd, const std::string &s);

} // namespace rvsh
