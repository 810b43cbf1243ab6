// The agent's replies from the input, for the targets that answer the platform's exchanges
// themselves: a mode byte, then 0: raw bytes with a 16-bit length; 1: a well-formed message of
// a 32-bit status and a body with a 16-bit length; 2: a failed exchange with a 32-bit code.
#pragma once

#include "byte_stream.h"

#include <runview/wire.h>

#include <cstdint>
#include <vector>

namespace fz {

// The next reply of s into reply; the exchange's result (0, or the failure's code).
inline int scripted_reply(byte_stream &s, std::vector<uint8_t> &reply) {
    switch (s.u8() % 3) {
    case 0:
        reply = s.bytes(s.u16());
        return 0;
    case 1: {
        uint32_t status = s.u32();
        std::vector<uint8_t> body = s.bytes(s.u16());
        rvw::encode_reply(reply, status, body.data(), static_cast<uint32_t>(body.size()));
        return 0;
    }
    default:
        return static_cast<int>(s.u32() | 1);
    }
}

} // namespace fz
