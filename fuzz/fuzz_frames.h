// Multipart messages of the chassis from the input, as recv_frames delivers them: at most
// frames::MAX kept, the rest dropped and the message marked truncated.
#pragma once

#include "byte_stream.h"

#include "chassis_internal.h"

#include <string>

namespace fz {

// A frame count byte, then each frame as a 16-bit length and its bytes. identity, when given,
// comes first, as the ROUTER puts the sender's identity before what the sender sent.
inline rvc::frames read_frames(byte_stream &s, const std::string *identity) {
    rvc::frames f;
    size_t n = s.u8() % 16;
    auto keep = [&f](std::string part) {
        if (f.count < rvc::frames::MAX) f.part[f.count++] = std::move(part);
        else f.truncated = true;
    };
    if (identity != nullptr) keep(*identity);
    for (size_t i = 0; i < n; ++i) {
        std::vector<uint8_t> b = s.bytes(s.u16());
        keep(std::string(b.begin(), b.end()));
    }
    return f;
}

} // namespace fz
