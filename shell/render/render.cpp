// The renderer: passes, the text stream, the JSON documents.
#include "render/render.h"

#include <runview/platform.h>

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace rvsh {
namespace {

void emit(renderer &r, const std::string &s) {
    if (!s.empty() && !write_all(r.out_fd, s)) r.write_failed = true;
}

bool draws_history_graphs(const parsed_command &cmd) {
    if (std::strcmp(cmd.command->handler, "runview_cli_show_proc_cpu_hist") != 0) return false;
    for (const auto &[id, value] : cmd.params) {
        if (id == PARAM_HISTORY_DATA) return false;
    }
    return true;
}

// Whole lines of text through the filters; the rest waits for its newline.
void feed_text(renderer &r, std::string_view text, std::string &out) {
    r.partial.append(text);
    size_t pos = 0;
    std::string line;
    for (size_t nl; (nl = r.partial.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        line.clear();
        append_printable(std::string_view(r.partial).substr(pos, nl - pos), line);
        line_filters_push(r.lf, line, out);
    }
    r.partial.erase(0, pos);
}

// Console lines into the document, kept as written (JSON escapes what needs it).
void feed_console_json(renderer &r, std::string_view text) {
    r.partial.append(text);
    size_t pos = 0;
    for (size_t nl; (nl = r.partial.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        std::string line = r.partial.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        r.doc.console.push_back(std::move(line));
    }
    r.partial.erase(0, pos);
}

void end_pass(renderer &r) {
    std::string out;
    if (r.json) {
        if (!r.partial.empty()) r.doc.console.push_back(r.partial);
        if (r.history) json_add_history(r.doc);
        out = json_document(r.doc);
        r.doc = json_pass{};
    } else {
        if (!r.partial.empty()) {
            std::string line;
            append_printable(r.partial, line);
            line_filters_push(r.lf, line, out);
        }
        line_filters_end_pass(r.lf, out);
    }
    r.partial.clear();
    emit(r, out);
    r.pass_has_input = false;
    ++r.passes;
}

} // namespace

bool write_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string pass_note(unsigned pass) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm tm{};
    ::localtime_r(&tv.tv_sec, &tm);
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    char zone[16];
    std::strftime(zone, sizeof zone, "%z", &tm);
    char buf[128];
    std::snprintf(buf, sizeof buf, "[pass %u at %s.%03d %s]\n", pass, when, static_cast<int>(tv.tv_usec / 1000), zone);
    return buf;
}

void renderer_open(renderer &r, const pipeline &line, int out_fd, int note_fd) {
    r.json = line.json();
    line_filters_open(r.lf, r.json ? std::vector<filter>{} : line.filters, line.cmd.command->sections);
    r.repeating = false;
    for (const auto &[id, value] : line.cmd.params) r.repeating = r.repeating || id == PARAM_INTERVAL;
    r.history = r.json && draws_history_graphs(line.cmd);
    r.exit_log = exit_log_join{};
    r.exit_log.active = r.json && lists_exit_log(line.cmd.command->handler);
    r.out_fd = out_fd;
    r.note_fd = note_fd;
}

void render_console(void *user, std::string_view text) {
    renderer &r = *static_cast<renderer *>(user);
    if (text.empty()) return;
    r.pass_has_input = true;
    r.written += text.size();
    if (r.json) {
        feed_console_json(r, text);
        return;
    }
    size_t at = r.rx != 0 ? rvp::output_pending_text(r.rx) : 0;
    if (at != 0) {
        if (!r.held_console.empty() && r.held_console.back().first == at) r.held_console.back().second.append(text);
        else r.held_console.emplace_back(at, std::string(text));
        return;
    }
    std::string out;
    feed_text(r, text, out);
    emit(r, out);
}

void renderer_before_write(rxhandle, void *user) {
    renderer &r = *static_cast<renderer *>(user);
    std::fflush(stdout);
    std::lock_guard<std::mutex> guard(r.m);
    if (r.console != nullptr) console_capture_drain(*r.console);
}

int renderer_sink(rxhandle, const rvp::out_batch &batch, void *user) {
    renderer &r = *static_cast<renderer *>(user);
    // Before the lock: the console pump may need it to make room in the pipe.
    std::fflush(stdout);
    std::lock_guard<std::mutex> guard(r.m);
    if (r.console != nullptr) console_capture_drain(*r.console);
    if (batch.text.empty() && batch.rows.empty()) return r.write_failed ? -1 : 0; // nothing new
    r.pass_has_input = true;
    r.rows += batch.rows.size();
    r.written += batch.text.size();
    if (r.repeating && r.note_fd >= 0) {
        std::string note = pass_note(r.passes + 1);
        if (!write_all(r.note_fd, note)) r.write_failed = true;
    }
    if (r.json && r.exit_log.active) {
        std::vector<rvp::out_row> rows = batch.rows;
        add_exit_fields(r.exit_log, rows);
        json_add_rows(r.doc, rows);
    } else if (r.json) {
        json_add_rows(r.doc, batch.rows);
        json_add_text_totals(r.doc, batch.text);
    } else {
        std::string text;
        size_t pos = 0;
        for (const auto &[at, piece] : r.held_console) {
            size_t upto = at < batch.text.size() ? at : batch.text.size();
            if (upto > pos) text.append(batch.text, pos, upto - pos);
            text += piece;
            pos = upto > pos ? upto : pos;
        }
        r.held_console.clear();
        text.append(batch.text, pos, std::string::npos);
        std::string out;
        feed_text(r, text, out);
        emit(r, out);
    }
    if (r.repeating) end_pass(r);
    return r.write_failed ? -1 : 0;
}

bool render_finish(renderer &r) {
    std::lock_guard<std::mutex> guard(r.m);
    // Console text that waited for a send that never came.
    std::string out;
    for (const auto &held : r.held_console) feed_text(r, held.second, out);
    r.held_console.clear();
    emit(r, out);
    if (r.pass_has_input || r.passes == 0 || !r.partial.empty()) end_pass(r);
    return !r.write_failed;
}

} // namespace rvsh
