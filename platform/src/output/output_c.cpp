// The output channel's host functions for C programs (runview/host_output.h): the same handles,
// and a sink that sees a send as its text and a flat list of fields.
#include <runview/host_output.h>

#include <atomic>
#include <vector>

namespace {

struct c_sink {
    std::atomic<rv_output_sink> fn{nullptr};
    std::atomic<void *> user{nullptr};
};

c_sink &the_sink() {
    static c_sink s;
    return s;
}

int to_c_sink(rxhandle rx, const rvp::out_batch &batch, void *) {
    rv_output_sink fn = the_sink().fn.load();
    if (fn == nullptr) return -1;
    std::vector<rv_output_field> fields;
    for (size_t r = 0; r < batch.rows.size(); ++r) {
        for (const rvp::out_field &f : batch.rows[r].fields)
            fields.push_back(rv_output_field{static_cast<uint32_t>(r), f.tag, f.kind, f.text.c_str()});
    }
    return fn(rx, batch.text.data(), batch.text.size(), fields.data(), fields.size(), the_sink().user.load());
}

} // namespace

extern "C" {

rxhandle rv_output_open(uint32_t cmd_id) { return rvp::output_open(cmd_id); }

void rv_output_close(rxhandle rx) { rvp::output_close(rx); }

void rv_output_set_sink(rv_output_sink sink, void *user) {
    the_sink().user.store(user);
    the_sink().fn.store(sink);
    rvp::output_set_sink(sink != nullptr ? to_c_sink : nullptr, nullptr);
}

} // extern "C"
