// The fuzzer's input read front to back: integers big-endian, byte runs, and zeros once it is
// used up, so that every input, however short, decides a whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sanitizer/common_interface_defs.h>
#include <string>
#include <vector>

namespace fz {

struct byte_stream {
    const uint8_t *p = nullptr;
    size_t left = 0;

    byte_stream() = default;
    byte_stream(const uint8_t *data, size_t size) : p(data), left(size) {}

    bool empty() const { return left == 0; }

    uint8_t u8() {
        if (left == 0) return 0;
        --left;
        return *p++;
    }
    uint16_t u16() {
        uint16_t hi = u8();
        return static_cast<uint16_t>(hi << 8 | u8());
    }
    uint32_t u32() {
        uint32_t hi = u16();
        return hi << 16 | u16();
    }
    bool flag() { return (u8() & 1) != 0; }

    // Up to n bytes (fewer when the input ends first).
    std::vector<uint8_t> bytes(size_t n) {
        if (n > left) n = left;
        std::vector<uint8_t> out(p, p + n);
        p += n;
        left -= n;
        return out;
    }
    // A text of up to n bytes: a length byte pair, then the bytes.
    std::string text(size_t max) {
        size_t n = u16();
        if (n > max) n = max;
        std::vector<uint8_t> b = bytes(n);
        return std::string(b.begin(), b.end());
    }
    // Whatever is left.
    std::vector<uint8_t> rest() { return bytes(left); }
};

// Stops the run with a message when an invariant of the code under test does not hold; the
// fuzzer keeps the input that did it (and the stack shows which invariant it was).
// The sanitizers' summary line reaches the report even when the run closed standard error.
[[noreturn]] inline void fail(const char *what) {
    std::string text = std::string("fuzz invariant broken: ") + what;
    __sanitizer_report_error_summary(text.c_str());
    std::abort();
}

} // namespace fz
