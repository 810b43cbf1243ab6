// Builds command contexts for the handlers under test: parameters with stable value storage.
#pragma once

#include <runview/platform.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>

namespace test {

struct context {
    cmd_paraminfo info{};
    std::deque<cmd_param> params;
    std::deque<uint32_t> values32;
    std::deque<uint16_t> values16;

    explicit context(uint32_t cmd_id = 0) {
        std::memset(&info, 0, sizeof info);
        info.q_handle = RV_NO_QUEUE;
        info.cmd_id = cmd_id;
    }

    // Adds a parameter with a 32-bit value.
    context &add(uint32_t id, uint32_t value) {
        values32.push_back(value);
        return push(id, &values32.back());
    }

    // Adds PARAM_VDC with its 16-bit value.
    context &vdc(uint16_t value) {
        values16.push_back(value);
        return push(PARAM_VDC, &values16.back());
    }

    // Adds a presence parameter (no value).
    context &flag(uint32_t id) { return push(id, nullptr); }

    cmd_paraminfo *operator->() { return &info; }
    cmd_paraminfo *get() { return &info; }

  private:
    context &push(uint32_t id, const void *value) {
        params.push_back(cmd_param{id, value});
        info.params[info.param_count++] = &params.back();
        return *this;
    }
};

} // namespace test
