// Fuzz target: the agent's TOML configuration (load_config over any file text). A file it takes
// must hold only settings within their ranges; one it refuses must say why.
#include "fuzz_files.h"

#include "config.h"

#include <set>

namespace {

void check(const rva::config &cfg) {
    if (cfg.slot < 1 || cfg.slot > 255) fz::fail("a slot out of range");
    if (cfg.socket_mode > 0777 || cfg.max_clients > 4096 || cfg.log_tail_bytes > (1u << 20))
        fz::fail("an agent setting out of range");
    std::set<std::string> names;
    for (const rva::service_config &s : cfg.services) {
        if (s.name.empty() || s.name.size() > 48 || !names.insert(s.name).second) fz::fail("a bad service name");
        if (s.argv.empty() || s.argv[0].empty()) fz::fail("a service without a command");
        if (!rva::vdc_exists(cfg, s.vdc)) fz::fail("a service in an undefined VDC");
        if (s.uuid < -1 || s.uuid > static_cast<int32_t>(rva::MAX_UUID)) fz::fail("a uuid out of range");
    }
    for (const rva::vdc_config &v : cfg.vdcs) {
        if (v.id < 2 || v.id > 65535) fz::fail("a VDC id out of range");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string path = fz::write_file("rvagent.toml", std::vector<uint8_t>(data, data + size));
    rva::config cfg;
    std::string err;
    if (rva::load_config(path, cfg, err)) {
        check(cfg);
    } else if (err.empty()) {
        fz::fail("a refused configuration without a reason");
    }
    return 0;
}
