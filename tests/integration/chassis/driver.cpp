// Runs one handler of librunview.so against the agent at a socket, as the shell would, for the
// chassis tests: rvchassis_driver SOCKET LIBRARY HANDLER CMD_ID [ID=VALUE ...]
// Prints what the command sends (text as rendered) and exits with the handler's result.
#include <runview/host_output.h>
#include <runview/host_transport.h>
#include <runview/platform.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dlfcn.h>
#include <string>

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s SOCKET LIBRARY HANDLER CMD_ID [ID=VALUE ...]\n", argv[0]);
        return 100;
    }
    rvp::transport_set_socket_path(argv[1]);
    void *lib = dlopen(argv[2], RTLD_NOW);
    if (lib == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 101;
    }
    using handler = int (*)(cmd_paraminfo *);
    auto fn = reinterpret_cast<handler>(dlsym(lib, argv[3]));
    if (fn == nullptr) {
        std::fprintf(stderr, "no handler %s\n", argv[3]);
        return 102;
    }
    static cmd_paraminfo ctx{};
    ctx.q_handle = RV_NO_QUEUE;
    ctx.cmd_id = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
    rvp::agent_role role{};
    if (rvp::transport_get_role(&role) == 0) {
        ctx.on_sup = role.on_sup;
        ctx.sup_state = role.sup_state;
    }
    std::deque<cmd_param> params;
    std::deque<uint32_t> values;
    for (int i = 5; i < argc && ctx.param_count < 255; ++i) {
        std::string a = argv[i];
        size_t eq = a.find('=');
        uint32_t id = static_cast<uint32_t>(std::strtoul(a.substr(0, eq).c_str(), nullptr, 0));
        const void *value = nullptr;
        if (eq != std::string::npos) {
            values.push_back(static_cast<uint32_t>(std::strtoul(a.c_str() + eq + 1, nullptr, 0)));
            value = &values.back();
        }
        params.push_back(cmd_param{id, value});
        ctx.params[ctx.param_count++] = &params.back();
    }
    // On a supervisor the shell hands every command a queue of its own, as here.
    ctx.q_handle = mts_bind(2, 0xFFFFFFFFu, 0, "LIB_SYSMGR_CLI");
    ctx.shell_rx = rvp::output_open(ctx.cmd_id);
    std::fflush(stdout);
    int rc = fn(&ctx);
    std::fflush(stdout);
    rvp::output_close(ctx.shell_rx);
    if (ctx.q_handle != RV_NO_QUEUE) mts_unbind(ctx.q_handle, 0);
    return rc;
}
