// The shell's output channel: per-command handles collecting rendered text and tagged rows until
// a send hands them to the host's sink.
#include "prt_render.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace {

// Keeps one process-wide table of open handles, each with its command id and the text and rows not
// yet sent. cmd_prt renders into a handle's pending batch, and cmd_prt_send takes that batch out
// and passes it to the sink. One mutex guards the table, the sink and the hook, but the sink and
// the hook are called after it is released, so they may call back into these functions. A handle
// has to come from output_open first: on an unknown one, printing and sending return -1 and the
// two queries return 0.
struct channel {
    uint32_t cmd_id = 0;
    rvp::out_batch pending;
};

struct channels {
    std::mutex lock;
    std::map<rxhandle, channel> open;
    rxhandle next = 1;
    rvp::out_sink sink = nullptr;
    void *sink_user = nullptr;
    rvp::out_write_hook hook = nullptr;
    void *hook_user = nullptr;
};

channels &all() {
    static channels c;
    return c;
}

int default_sink(rxhandle, const rvp::out_batch &batch, void *) {
    // A batch that holds only rows skips the write and just flushes; this sink never prints rows.
    if (!batch.text.empty() && std::fwrite(batch.text.data(), 1, batch.text.size(), stdout) != batch.text.size()) return -1;
    return std::fflush(stdout) == 0 ? 0 : -1;
}

} // namespace

namespace rvp {

rxhandle output_open(uint32_t cmd_id) {
    channels &c = all();
    std::lock_guard<std::mutex> guard(c.lock);
    rxhandle rx = c.next++;
    // The counter steps over 0 when it wraps, because cmd_paraminfo_to_rxhandle returns 0 for a
    // null context.
    if (c.next == 0) c.next = 1;
    c.open[rx].cmd_id = cmd_id;
    return rx;
}

// Text still pending is dropped, not sent. Closing a handle that is not open does nothing.
void output_close(rxhandle rx) {
    channels &c = all();
    std::lock_guard<std::mutex> guard(c.lock);
    c.open.erase(rx);
}

void output_set_sink(out_sink sink, void *user) {
    channels &c = all();
    std::lock_guard<std::mutex> guard(c.lock);
    c.sink = sink;
    c.sink_user = user;
}

void output_set_write_hook(out_write_hook hook, void *user) {
    channels &c = all();
    std::lock_guard<std::mutex> guard(c.lock);
    c.hook = hook;
    c.hook_user = user;
}

size_t output_pending_text(rxhandle rx) {
    channels &c = all();
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.open.find(rx);
    return it != c.open.end() ? it->second.pending.text.size() : 0;
}

} // namespace rvp

extern "C" {

rxhandle cmd_paraminfo_to_rxhandle(const cmd_paraminfo *ctx) {
    return ctx != nullptr ? ctx->shell_rx : 0;
}

int cmd_prt_arg_make(cmd_prt_arg *arg, uint32_t tag, const void *value, uint32_t size) {
    return rvp::make_arg(arg, tag, value, size);
}

cmd_prt_arg cmd_tuple(uint32_t tag, const void *value) {
    return rvp::make_tuple(tag, value);
}

int cmd_prt(rxhandle rx, const char *format, ...) {
    channels &c = all();
    rvp::out_write_hook hook;
    void *hook_user;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        hook = c.hook;
        hook_user = c.hook_user;
    }
    // Unlocked: the hook asks how much text is pending.
    if (hook != nullptr) hook(rx, hook_user);
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.open.find(rx);
    if (it == c.open.end()) return -1;
    va_list ap;
    va_start(ap, format);
    rvp::rendered r = rvp::render_list(format, ap);
    va_end(ap);
    if (r.rc != 0) return r.rc;
    it->second.pending.text += r.text;
    if (!r.row.fields.empty()) it->second.pending.rows.push_back(std::move(r.row));
    return 0;
}

int cmd_prt_send(rxhandle rx) {
    channels &c = all();
    rvp::out_batch batch;
    rvp::out_sink sink;
    void *user;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        auto it = c.open.find(rx);
        if (it == c.open.end()) return -1;
        // Text printed while the sink runs lands in the fresh batch. If the sink fails, the batch
        // taken here is not put back.
        batch = std::move(it->second.pending);
        it->second.pending = rvp::out_batch{};
        sink = c.sink != nullptr ? c.sink : default_sink;
        user = c.sink_user;
    }
    // The sink runs unlocked: it may write to a slow terminal or pipe.
    return sink(rx, batch, user);
}

uint32_t cmd_req_cmdId_getnext(rxhandle rx) {
    channels &c = all();
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.open.find(rx);
    return it != c.open.end() ? it->second.cmd_id : 0;
}

} // extern "C"
