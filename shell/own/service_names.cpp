// Asking the agent for its services' names, from the shell's own process.
#include "own/service_names.h"

#include <runview/host_services.h>
#include <runview/host_transport.h>

namespace rvsh {
namespace {

// A completion must not hang on an agent that does not answer.
constexpr int NAMES_DEADLINE_MS = 1000;

std::string g_socket;
int g_deadline_ms = 0;

} // namespace

void service_names_from(const std::string &socket_path, int deadline_ms) {
    g_socket = socket_path;
    g_deadline_ms = deadline_ms;
}

std::vector<std::string> service_names() {
    std::vector<std::string> out;
    if (g_socket.empty()) return out;
    rvp::transport_set_socket_path(g_socket);
    rvp::transport_set_deadline_ms(NAMES_DEADLINE_MS);
    std::vector<rvp::service_status> all;
    int rc = rvp::services_list(RV_NO_QUEUE, all);
    rvp::transport_set_deadline_ms(g_deadline_ms);
    // Setting the path again closes the connection: the shell holds none between commands.
    rvp::transport_set_socket_path(g_socket);
    rvp::transport_faults_reset();
    if (rc != 0) return out;
    for (const rvp::service_status &s : all) out.push_back(s.name);
    return out;
}

} // namespace rvsh
