// One remote exchange through the router to a module server in this process, over loopback
// tcp, with CURVE and in plain tcp, for a 188-byte reply.
#include <rvchassis/chassis.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// Ignores the request and always gives 188 bytes, so handler work adds little to the measured
// time.
void answer(void *, const uint8_t *, size_t, std::vector<uint8_t> &reply) { reply.assign(188, 7); }

// Server and router share this process, and each pins the other's public key; both key pairs are
// written even when insecure is true.
void route_once(benchmark::State &state, bool insecure) {
    char tmpl[] = "/tmp/rvchassis-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string err, sup_key, mod_key;
    rvc::keygen_write(dir + "/s.pub", dir + "/s.key", false, sup_key, err);
    rvc::keygen_write(dir + "/m.pub", dir + "/m.key", false, mod_key, err);
    rvc::config m;
    // The port is left open here, so the router's slot must take its endpoint from
    // server_endpoint, after the server exists.
    m.listen = "tcp://127.0.0.1:*";
    m.insecure = insecure;
    m.public_key_file = dir + "/m.pub";
    m.secret_key_file = dir + "/m.key";
    m.supervisor_keys = {sup_key};
    rvc::server *s = rvc::server_create(m, answer, nullptr, err);
    rvc::config c;
    c.slot_count = 2;
    c.insecure = insecure;
    c.public_key_file = dir + "/s.pub";
    c.secret_key_file = dir + "/s.key";
    rvc::slot_config lc;
    lc.slot = 2;
    lc.type = 2;
    lc.endpoint = s != nullptr ? rvc::server_endpoint(s) : "";
    lc.public_key = mod_key;
    c.slots.push_back(lc);
    rvc::router *r = s != nullptr ? rvc::router_create(c, err) : nullptr;
    if (r == nullptr) {
        state.SkipWithError(err.c_str());
    } else {
        uint8_t request[80] = {0};
        std::vector<uint8_t> reply;
        // The node address is slot << 8 | type: 2 << 8 | 2 = 0x0202, matching the slot configured
        // above. This untimed exchange keeps connection setup out of the figures; its result is
        // dropped, since a lasting failure shows up in the loop.
        rvc::router_route(r, 0x0202, request, sizeof(request), reply); // connects
        for (auto _ : state) {
            if (rvc::router_route(r, 0x0202, request, sizeof(request), reply) != 0) {
                // SkipWithError does not leave the loop by itself, hence the break.
                state.SkipWithError("exchange failed");
                break;
            }
        }
    }
    // Failed setups come through here too, so the key directory is removed on either path.
    rvc::router_destroy(r);
    rvc::server_destroy(s);
    std::filesystem::remove_all(dir);
}

void BM_route_curve(benchmark::State &state) { route_once(state, false); }
void BM_route_plain(benchmark::State &state) { route_once(state, true); }
BENCHMARK(BM_route_curve)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_route_plain)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
