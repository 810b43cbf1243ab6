#include "event_helpers.h"

#include <fstream>
#include <ctime>

namespace evtest {

std::string events_to(const rig::syslog_collector &c, const std::string &more) {
    return "[events]\ndestination = \"syslog\"\nsyslog_address = \"tcp://127.0.0.1:" + std::to_string(c.port) +
           "\"\n" + more;
}

bool start_agent_with(const std::string &dir, const std::string &toml, rig::agent_process &a, std::string &err) {
    a = rig::agent_in(dir);
    std::ofstream(a.config) << toml;
    return rig::start_agent(a, err);
}

std::string rvsh(const std::string &socket, const std::string &line, int *rc) {
    std::string out;
    int status = rig::run_rvsh(socket, line, out);
    if (rc != nullptr) *rc = status;
    return out;
}

nlohmann::json rvsh_json(const std::string &socket, const std::string &line) {
    return nlohmann::json::parse(rvsh(socket, line + " | json"), nullptr, false);
}

std::vector<std::string> records_with(const rig::syslog_collector &c, const std::string &kind,
                                      const std::vector<std::string> &params) {
    std::vector<std::string> out;
    for (const std::string &r : rig::collected(c, kind)) {
        std::string sd = r.substr(0, r.find('|', kind.size() + 1));
        bool all = sd.find("[runview@32473 ") != std::string::npos;
        for (const std::string &p : params) all = all && sd.find(" " + p) != std::string::npos;
        if (all) out.push_back(r);
    }
    return out;
}

int64_t record_time_us(const std::string &record) {
    // "...|<28>1 2027-01-04T11:09:24.331979Z host ..."
    size_t at = record.find(">1 ");
    if (at == std::string::npos) return 0;
    std::tm tm{};
    const char *p = strptime(record.c_str() + at + 3, "%Y-%m-%dT%H:%M:%S", &tm);
    if (p == nullptr || *p != '.') return 0;
    long us = std::strtol(p + 1, nullptr, 10);
    return static_cast<int64_t>(timegm(&tm)) * 1000000 + us;
}

} // namespace evtest
