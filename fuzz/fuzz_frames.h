// Multipart messages of the chassis from the input, as recv_frames delivers them: at most
// frames::MAX kept, the rest dropped and the message marked truncated.
#pragma once

#include "byte_stream.h"

#include "chassis_internal.h"

#include <string>
#include <vector>

namespace fz {

// The frames of one message: a count byte (up to 15), then each frame as a 16-bit length and
// its bytes.
inline std::vector<std::string> read_parts(byte_stream &s) {
    std::vector<std::string> parts(s.u8() % 16);
    for (std::string &p : parts) {
        std::vector<uint8_t> b = s.bytes(s.u16());
        p.assign(b.begin(), b.end());
    }
    return parts;
}

// One message as recv_frames delivers it.
inline rvc::frames read_frames(byte_stream &s) {
    rvc::frames f;
    for (std::string &part : read_parts(s)) {
        if (f.count < rvc::frames::MAX) f.part[f.count++] = std::move(part);
        else f.truncated = true;
    }
    return f;
}

} // namespace fz
