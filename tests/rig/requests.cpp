// The library's process info request, as the tests and the benchmarks send it by hand.
#include "rig.h"

#include <runview/records.h>

#include <arpa/inet.h>
#include <cstring>

namespace rig {

std::vector<uint8_t> info_request(uint32_t cursor_a, uint32_t cursor_b, uint32_t info_type, uint32_t vdc,
                                  const char *name) {
    sysmgr_info_req r{};
    r.cursor_a = htonl(cursor_a);
    r.cursor_b = htonl(cursor_b);
    r.info_type = htonl(info_type);
    r.vdc_id = htonl(vdc);
    if (name != nullptr) std::memcpy(r.cursor_name, name, strnlen(name, sizeof r.cursor_name - 1));
    const auto *bytes = reinterpret_cast<const uint8_t *>(&r);
    return std::vector<uint8_t>(bytes, bytes + sizeof r);
}

} // namespace rig
