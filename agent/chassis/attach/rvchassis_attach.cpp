#include "rvchassis_attach.h"

#include <rvchassis/chassis.h>
#include <runview/platform.h>
#include <runview/wire.h>

#include <cstdio>
#include <cstring>

namespace rvc {

struct attachment {
    router *r = nullptr;
    server *s = nullptr;
};

// A supervisor asks this module about itself, whatever slot number it knows it by, so the
// request is this node's own (and is never routed on, which could loop between agents). It
// comes from another host: it carries no local credentials and so may clear nothing.
void answer_supervisor(void *user, const uint8_t *request, size_t len,
                       std::vector<uint8_t> &reply) {
    static const rva::peer remote{static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0};
    auto *a = static_cast<rva::agent *>(user);
    if (len < rvw::REQ_HEADER_SIZE) {
        rva::agent_handle(a, request, len, remote, reply);
        return;
    }
    std::vector<uint8_t> own(request, request + len);
    rvw::put_be32(own.data() + offsetof(rvw::req_header, node), NODE_LOCAL);
    rva::agent_handle(a, own.data(), own.size(), remote, reply);
}

attachment *chassis_attach(rva::agent *a, const std::string &config_path, std::string &err) {
    config cfg;
    auto *c = new attachment;
    if (config_path.empty()) return c;
    if (!config_load_file(config_path, cfg, err)) {
        delete c;
        return nullptr;
    }
    if (cfg.slot_count > 0) {
        c->r = router_create(cfg, err);
        if (c->r == nullptr) {
            delete c;
            return nullptr;
        }
        rva::agent_set_router(a, router_route, c->r);
        rva::agent_set_directory(a, router_directory, c->r, cfg.slot_count, cfg.vchassis ? 1 : 0);
    }
    if (!cfg.listen.empty()) {
        c->s = server_create(cfg, answer_supervisor, a, err);
        if (c->s == nullptr) {
            chassis_detach(a, c);
            return nullptr;
        }
        std::fprintf(stderr, "rvchassis: answering supervisors on %s\n",
                     server_endpoint(c->s).c_str());
    }
    return c;
}

void chassis_detach(rva::agent *a, attachment *c) {
    if (c == nullptr) return;
    server_destroy(c->s);
    if (c->r != nullptr) {
        rva::agent_set_router(a, nullptr, nullptr);
        rva::agent_set_directory(a, nullptr, nullptr, 1, 0);
        router_destroy(c->r);
    }
    delete c;
}

} // namespace rvc
