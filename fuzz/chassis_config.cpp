// Fuzz target: the [chassis] section of the agent's TOML file, read from a file (so that key
// files named in it are found beside it). The input is the TOML text, then after a line
// "#--key--" the text of the key file k.pub beside it. A configuration taken must name only
// slots within the chassis, each once, each remote one with a tcp endpoint and (unless
// insecure) the module's key; one refused must say why.
#include "fuzz_files.h"

#include "chassis_internal.h"

#include <cstring>
#include <set>

namespace {

void check(const rvc::config &cfg) {
    if (cfg.slot_count > static_cast<uint32_t>(rvc::MAX_SLOTS)) fz::fail("a slot count out of range");
    std::set<int> seen;
    for (const rvc::slot_config &s : cfg.slots) {
        if (s.slot < 1 || s.slot > cfg.slot_count || !seen.insert(s.slot).second) fz::fail("a bad slot");
        if (s.local != (s.slot == cfg.own_slot)) fz::fail("a slot taken for the wrong node");
        if (s.local) continue;
        if (s.endpoint.rfind("tcp://", 0) != 0) fz::fail("a module without a tcp endpoint");
        if (!cfg.insecure && !rvc::key_text_valid(s.public_key)) fz::fail("a module without a valid key");
    }
    for (const std::string &k : cfg.supervisor_keys)
        if (!rvc::key_text_valid(k)) fz::fail("an admitted key that is not a key");
    if (!cfg.listen.empty() && cfg.listen.rfind("tcp://", 0) != 0) fz::fail("a listen endpoint not tcp");
    if (cfg.deadline_ms < 10 || cfg.ping_interval_ms < 50 || cfg.ping_deadline_ms < 10 || cfg.max_message < 1024)
        fz::fail("a timing or size out of range");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char SPLIT[] = "\n#--key--\n";
    const uint8_t *end = data + size;
    const uint8_t *at = static_cast<const uint8_t *>(memmem(data, size, SPLIT, sizeof SPLIT - 1));
    const uint8_t *key = at != nullptr ? at + sizeof SPLIT - 1 : end;
    fz::write_file("k.pub", std::vector<uint8_t>(key, end), 0644);
    std::string path = fz::write_file("chassis.toml", std::vector<uint8_t>(data, at != nullptr ? at : end));
    rvc::config cfg;
    std::string err;
    if (rvc::config_load_file(path, cfg, err)) {
        check(cfg);
    } else if (err.empty()) {
        fz::fail("a refused configuration without a reason");
    }
    return 0;
}
