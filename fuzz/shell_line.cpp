// Fuzz target: rvsh's command line and its output filters. The input's first line is the command
// line: tokenized, parsed against the command table, asked for '?' help and tab completion as
// the interactive shell does. When it names a command, the rest of the input is that command's
// output (repeated up to 256 KiB, so lines may be huge), fed to the renderer in pieces, as
// console text and as channel sends with rows, through the line's filters: any pattern, any
// text, and the shell may neither hang nor grow without bound. What is shown of a line keeps no
// control character. The shell's own commands (show services, show agent, start, stop and
// restart service) run their handlers instead, against agent replies from the rest of the input
// (as fuzz/platform_replies.cpp reads them), their output through the same renderer and filters.
#include "byte_stream.h"
#include "fuzz_replies.h"

#include "run/context.h"
#include "line/help.h"
#include "own/own_commands.h"
#include "render/line_filters.h"
#include "grammar/parse.h"
#include "render/render.h"

#include <runview/host_output.h>
#include <runview/host_transport.h>
#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t MAX_OUTPUT = 256u << 10;

// The agent's replies of an own command's run; outside one, no agent answers. Each reply is a
// mode byte (0: raw bytes with a 16-bit length; 1: status, 16-bit body length and body; 2: a
// failed exchange with its code: fuzz_replies.h).
fz::byte_stream g_replies;
bool g_scripted = false;

int scripted_agent(const uint8_t *, size_t, std::vector<uint8_t> &reply, void *) {
    if (!g_scripted || g_replies.empty()) return RVE_NO_AGENT;
    return fz::scripted_reply(g_replies, reply);
}

int null_fd() {
    static int fd = [] {
        // Nothing this target runs may reach an agent of this host.
        rvp::transport_set_embedded(scripted_agent, nullptr);
        return open("/dev/null", O_WRONLY | O_CLOEXEC);
    }();
    return fd;
}

uint32_t the_queue() {
    static uint32_t q = [] {
        uint32_t h = mts_bind(2, 0xFFFFFFFFu, 0, "fuzz");
        if (h == RV_NO_QUEUE) fz::fail("cannot bind a queue");
        return h;
    }();
    return q;
}

void check_printable(std::string_view line) {
    std::string shown;
    rvsh::append_printable(line, shown);
    for (unsigned char c : shown) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) fz::fail("a control character shown");
    }
    // No C1 control (U+0080 to U+009F, C2 80 to C2 9F in UTF-8) either.
    for (size_t i = 0; i + 1 < shown.size(); ++i) {
        if (static_cast<unsigned char>(shown[i]) == 0xC2 && static_cast<unsigned char>(shown[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(shown[i + 1]) <= 0x9F)
            fz::fail("a C1 control shown");
    }
}

std::vector<rvp::out_row> read_rows(fz::byte_stream &s) {
    std::vector<rvp::out_row> rows(s.u8() % 4);
    for (rvp::out_row &row : rows) {
        row.fields.resize(s.u8() % 6);
        for (rvp::out_field &f : row.fields) {
            f.tag = s.u32();
            f.kind = s.u8();
            std::vector<uint8_t> t = s.bytes(s.u8());
            f.text.assign(t.begin(), t.end());
        }
    }
    return rows;
}

void render(const rvsh::pipeline &line, fz::byte_stream &s) {
    uint32_t repeat = 1u << (s.u8() % 13); // 1 to 4096 times, most often a few
    size_t piece = s.u16() % 8192 + 1;
    uint8_t pattern = s.u8(); // which pieces are console text (bit set) and which channel sends
    std::vector<rvp::out_row> rows = read_rows(s);
    std::vector<uint8_t> text = s.rest();
    if (!text.empty() && text.size() * repeat > MAX_OUTPUT) repeat = static_cast<uint32_t>(MAX_OUTPUT / text.size());
    std::string all;
    all.reserve(text.size() * repeat);
    for (uint32_t i = 0; i < repeat; ++i) all.append(text.begin(), text.end());

    rvsh::renderer r;
    rvsh::renderer_open(r, line, null_fd(), null_fd());
    for (size_t at = 0, k = 0; at < all.size(); at += piece, ++k) {
        std::string_view part = std::string_view(all).substr(at, piece);
        if ((pattern >> (k % 8)) & 1) {
            std::lock_guard<std::mutex> guard(r.m);
            rvsh::render_console(&r, part);
        } else {
            rvp::out_batch batch{std::string(part), k == 0 ? rows : std::vector<rvp::out_row>{}};
            rvsh::renderer_sink(0, batch, &r);
        }
    }
    rvsh::render_finish(r);
    // The lines as the terminal would be shown them.
    size_t start = 0;
    for (size_t n = 0; start <= text.size() && n < 64; ++n) {
        size_t nl = std::string_view(reinterpret_cast<const char *>(text.data()), text.size()).find('\n', start);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        check_printable(std::string_view(reinterpret_cast<const char *>(text.data()) + start, end - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

// An own command's handler as the command's process runs it, its output through the renderer.
void run_own(const rvsh::pipeline &line, rvsh::handler_fn handler, fz::byte_stream &s) {
    rvsh::renderer r;
    rvsh::renderer_open(r, line, null_fd(), null_fd());
    rvsh::context_settings cs;
    cs.q_handle = the_queue();
    cs.rx = rvp::output_open(line.cmd.cmd_id);
    r.rx = cs.rx;
    rvp::output_set_sink(rvsh::renderer_sink, &r);
    rvp::output_set_write_hook(rvsh::renderer_before_write, &r);
    rvsh::command_context ctx;
    rvsh::build_context(line.cmd, cs, ctx);
    g_replies = s;
    g_scripted = true;
    rvp::transport_faults_reset();
    (void)handler(&ctx.info);
    g_scripted = false;
    g_replies = fz::byte_stream();
    rvp::output_set_write_hook(nullptr, nullptr);
    rvsh::render_finish(r);
    rvp::output_set_sink(nullptr, nullptr);
    rvp::output_close(cs.rx);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    null_fd();
    const uint8_t *nl = static_cast<const uint8_t *>(std::memchr(data, '\n', size));
    size_t line_len = nl != nullptr ? static_cast<size_t>(nl - data) : size;
    std::string text(reinterpret_cast<const char *>(data), line_len);
    fz::byte_stream rest(data + line_len + (nl != nullptr ? 1 : 0), size - line_len - (nl != nullptr ? 1 : 0));

    (void)rvsh::help_text(text);
    (void)rvsh::complete_word(text);
    (void)rvsh::completion_words(text);

    std::vector<rvsh::token> tokens;
    std::string err;
    if (!rvsh::tokenize(text, tokens, err)) {
        if (err.empty()) fz::fail("a refused line without a reason");
        return 0;
    }
    rvsh::pipeline line;
    if (!rvsh::parse_pipeline(tokens, line, err)) {
        if (err.empty()) fz::fail("a refused line without a reason");
        return 0;
    }
    if (line.cmd.command == nullptr) fz::fail("a parsed line without its command");
    for (const rvsh::filter &f : line.filters) {
        bool needs_pattern = f.what == rvsh::filter::include || f.what == rvsh::filter::exclude ||
                             f.what == rvsh::filter::begin || f.what == rvsh::filter::section;
        if (needs_pattern && f.re == nullptr) fz::fail("a filter without its compiled pattern");
    }
    if (line.shell_own()) return 0;
    // It writes an archive and runs a shell per command: nothing to try on replies alone.
    if (std::strcmp(line.cmd.command->handler, "rvsh_show_tech_support") == 0) return 0;
    if (rvsh::handler_fn own = rvsh::own_handler(line.cmd.command->handler)) run_own(line, own, rest);
    else render(line, rest);
    return 0;
}
