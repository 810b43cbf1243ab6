// Byte builders for the records the services send, in network order.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace test {

// Copies through memcpy because offset need not be aligned. The buffer must already reach offset +
// 4, as nothing here grows or checks it. 0x1a2b is stored as 00 00 1a 2b.
inline void put_be32(std::vector<uint8_t> &b, size_t offset, uint32_t v) {
    uint32_t n = htonl(v);
    std::memcpy(b.data() + offset, &n, 4);
}

inline uint32_t get_be32(const std::vector<uint8_t> &b, size_t offset) {
    uint32_t n;
    std::memcpy(&n, b.data() + offset, 4);
    return ntohl(n);
}

// The high word goes first, which keeps all eight bytes in network order.
inline void put_be64(std::vector<uint8_t> &b, size_t offset, uint64_t v) {
    put_be32(b, offset, static_cast<uint32_t>(v >> 32));
    put_be32(b, offset + 4, static_cast<uint32_t>(v));
}

// Longer text is cut at width and no terminator is written. Short text ends at the zeros already
// in the buffer; text that fills the field has no end mark.
inline void put_text(std::vector<uint8_t> &b, size_t offset, const std::string &s, size_t width) {
    std::memcpy(b.data() + offset, s.data(), s.size() < width ? s.size() : width);
}

// A process record as the service sends it.
struct proc_fields {
    uint32_t cursor_key = 0, pid = 0;
    char state = 'S';
    std::string tty = "?";
    uint32_t pc = 0, stack_ptr = 0, stack_base = 0;
    std::string name = "proc";
    uint32_t invoked = 0, start_cnt = 0, type = 0, mem_limit = 0, mem_alloc = 0, mem_used = 0;
    uint32_t usecs = 0, runtime_ms = 0;
    std::string cpu_1sec = "0.00";
};

// A record is 188 bytes, and those no field covers stay zero. The offsets here must match the ones
// the tests and handlers read.
inline std::vector<uint8_t> proc_record(const proc_fields &f) {
    std::vector<uint8_t> b(188, 0);
    put_be32(b, 4, f.cursor_key);
    put_be32(b, 8, f.pid);
    b[20] = static_cast<uint8_t>(f.state);
    put_text(b, 21, f.tty, 7);
    put_be32(b, 28, f.pc);
    put_be32(b, 32, f.stack_ptr);
    put_be32(b, 36, f.stack_base);
    put_text(b, 40, f.name, 64);
    put_be32(b, 104, f.invoked);
    put_be32(b, 108, f.start_cnt);
    put_be32(b, 112, f.type);
    put_be32(b, 116, f.mem_limit);
    put_be32(b, 128, f.mem_alloc);
    put_be32(b, 132, f.mem_used);
    put_be32(b, 144, f.usecs);
    put_be32(b, 152, f.runtime_ms);
    put_text(b, 156, f.cpu_1sec, 32);
    return b;
}

// A statistics record with the seven CPU counters (user, nice, system, idle, iowait, irq, softirq).
inline std::vector<uint8_t> stat_record(const uint64_t (&counters)[7]) {
    std::vector<uint8_t> b(144, 0);
    // Counter i starts at byte 40 + 8 * i, so the seventh occupies bytes 88 to 95.
    for (int i = 0; i < 7; ++i) put_be64(b, 40 + 8 * i, counters[i]);
    return b;
}

} // namespace test
