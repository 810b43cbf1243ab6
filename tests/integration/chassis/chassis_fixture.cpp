#include "chassis_fixture.h"

#include <thread>

namespace ct {

key_files make_keys(const rig::temp_dir &dir, const std::string &name) {
    key_files k{dir.file(name + ".pub"), dir.file(name + ".key"), ""};
    std::string err;
    EXPECT_TRUE(rvc::keygen_write(k.pub, k.sec, false, k.key, err)) << err;
    return k;
}

void module_handle(void *user, const uint8_t *request, size_t len, std::vector<uint8_t> &reply) {
    auto *h = static_cast<module_handler *>(user);
    std::string req(reinterpret_cast<const char *>(request), len);
    if (req.rfind("sleep", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (req.rfind("slow", 0) == 0) std::this_thread::sleep_for(SLOW_ANSWER);
    std::string out = "echo:" + std::to_string(h->slot) + ":" + req;
    reply.assign(out.begin(), out.end());
    h->answered.fetch_add(1);
}

rvc::server *start_module(const key_files &own, const std::vector<std::string> &admitted,
                          const std::string &endpoint, module_handler *h) {
    rvc::config cfg;
    cfg.listen = endpoint;
    cfg.public_key_file = own.pub;
    cfg.secret_key_file = own.sec;
    cfg.supervisor_keys = admitted;
    std::string err;
    rvc::server *s = rvc::server_create(cfg, module_handle, h, err);
    // Returns null after a failed start, so the caller must check before using the server.
    EXPECT_NE(s, nullptr) << err;
    return s;
}

rvc::config supervisor_config(const key_files &own, uint32_t slot_count, int deadline_ms) {
    rvc::config cfg;
    cfg.slot_count = slot_count;
    cfg.own_slot = 1;
    cfg.public_key_file = own.pub;
    cfg.secret_key_file = own.sec;
    cfg.deadline_ms = deadline_ms;
    cfg.ping_interval_ms = 200;
    cfg.ping_deadline_ms = 500;
    rvc::slot_config sup;
    sup.slot = 1;
    sup.type = 1;
    sup.local = true;
    cfg.slots.push_back(sup);
    return cfg;
}

void add_module(rvc::config &cfg, uint8_t slot, uint8_t type, const std::string &endpoint,
                const std::string &key) {
    rvc::slot_config s;
    s.slot = slot;
    s.type = type;
    s.endpoint = endpoint;
    s.public_key = key;
    cfg.slots.push_back(s);
}

int route(rvc::router *r, uint32_t node, const std::string &request, std::string &reply) {
    std::vector<uint8_t> out;
    int rc = rvc::router_route(r, node, reinterpret_cast<const uint8_t *>(request.data()),
                               request.size(), out);
    reply.assign(out.begin(), out.end());
    return rc;
}

uint8_t status_of(rvc::router *r, uint8_t slot) {
    std::vector<uint8_t> dir(16u * 255);
    rvc::router_directory(r, dir.data(), 255);
    // Slots count from 1: slot 3 reads byte 2 * 16 + 5 = 37, and slot 0 would fall before the
    // buffer.
    return dir[(slot - 1) * 16u + 5];
}

} // namespace ct
