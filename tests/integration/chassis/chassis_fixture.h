// Helpers of the chassis tests: key pairs, module servers on loopback; folders and waiting come
// from the rig (tests/rig).
#pragma once

#include "rig.h"

#include <rvchassis/chassis.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace ct {

struct key_files {
    std::string pub, sec, key; // paths, and the public key's text
};
key_files make_keys(const rig::temp_dir &dir, const std::string &name);

// The module's handler: "echo:" + its slot + ":" + the request; a request beginning with
// "sleep" is answered after 1.5 s, one beginning with "slow" after SLOW_ANSWER (a module that is
// slow but live).
constexpr std::chrono::milliseconds SLOW_ANSWER{250};
struct module_handler {
    int slot;
    std::atomic<int> answered{0}; // requests answered so far (their replies handed to the server)
};
void module_handle(void *user, const uint8_t *request, size_t len, std::vector<uint8_t> &reply);

// A module server admitting the given supervisor key (Z85), listening on endpoint.
rvc::server *start_module(const key_files &own, const std::vector<std::string> &admitted,
                          const std::string &endpoint, module_handler *h);

// A supervisor configuration of slot_count slots, its own slot 1 local.
rvc::config supervisor_config(const key_files &own, uint32_t slot_count, int deadline_ms = 1500);
void add_module(rvc::config &cfg, uint8_t slot, uint8_t type, const std::string &endpoint,
                const std::string &key);

int route(rvc::router *r, uint32_t node, const std::string &request, std::string &reply);

uint8_t status_of(rvc::router *r, uint8_t slot);

} // namespace ct
