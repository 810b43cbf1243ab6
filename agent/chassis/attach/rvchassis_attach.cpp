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

// A supervisor: active or standby as its leases say (a single one is always active).
static void supervisor_role(void *user, uint32_t *on_sup, uint32_t *sup_state) {
    *on_sup = 1;
    *sup_state = router_sup_state(static_cast<const router *>(user));
}

// The router's news for the agent's event records.
static void chassis_news(void *user, router_event what, uint32_t slot, const std::string &reason) {
    rva::chassis_event e = what == ROUTER_MODULE_LOST   ? rva::CHASSIS_MODULE_LOST
                           : what == ROUTER_MODULE_BACK ? rva::CHASSIS_MODULE_BACK
                           : what == ROUTER_NOW_ACTIVE  ? rva::CHASSIS_NOW_ACTIVE
                                                        : rva::CHASSIS_NOW_STANDBY;
    rva::agent_chassis_event(static_cast<rva::agent *>(user), e, slot, reason);
}

static void chassis_refusal(void *user, const std::string &address, const std::string &reason) {
    rva::agent_refusal_event(static_cast<rva::agent *>(user), address, reason);
}

// An agent that only answers supervisors is a module of the chassis.
static void module_role(void *, uint32_t *on_sup, uint32_t *sup_state) {
    *on_sup = 0;
    *sup_state = 0;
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
        router_set_events(c->r, chassis_news, a);
        rva::agent_set_router(a, router_route, c->r);
        rva::agent_set_directory(a, router_directory, c->r, cfg.slot_count, cfg.vchassis ? 1 : 0);
        rva::agent_set_role(a, supervisor_role, c->r);
    }
    if (!cfg.listen.empty()) {
        c->s = server_create(cfg, answer_supervisor, a, err);
        if (c->s == nullptr) {
            chassis_detach(a, c);
            return nullptr;
        }
        server_set_refusals(c->s, chassis_refusal, a);
        std::fprintf(stderr, "rvchassis: answering supervisors on %s\n",
                     server_endpoint(c->s).c_str());
        if (c->r == nullptr) rva::agent_set_role(a, module_role, nullptr);
    }
    return c;
}

void chassis_detach(rva::agent *a, attachment *c) {
    if (c == nullptr) return;
    rva::agent_set_role(a, nullptr, nullptr);
    server_destroy(c->s);
    if (c->r != nullptr) {
        rva::agent_set_router(a, nullptr, nullptr);
        rva::agent_set_directory(a, nullptr, nullptr, 1, 0);
        router_destroy(c->r);
    }
    delete c;
}

} // namespace rvc
