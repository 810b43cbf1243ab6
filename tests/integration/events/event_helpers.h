// What the events tests share: an agent of their own with a configuration, rvsh against it, and
// the records a collector got.
#pragma once

#include "chassis_rig.h"
#include "syslog_collector.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace evtest {

// An [events] table that sends to the collector over tcp.
std::string events_to(const rig::syslog_collector &c, const std::string &more = "");

// Starts an agent in dir with that configuration; false with its log in err.
bool start_agent_with(const std::string &dir, const std::string &toml, rig::agent_process &a, std::string &err);

// One rvsh line against the agent at socket; its output (and rc).
std::string rvsh(const std::string &socket, const std::string &line, int *rc = nullptr);
// The same with | json, parsed (discarded when it is no JSON).
nlohmann::json rvsh_json(const std::string &socket, const std::string &line);

// The records of the collector with that kind whose structured data holds every one of params
// (each as key="value").
std::vector<std::string> records_with(const rig::syslog_collector &c, const std::string &kind,
                                      const std::vector<std::string> &params);

// The RFC 5424 timestamp of a raw record in microseconds since the epoch (0: none).
int64_t record_time_us(const std::string &record);

} // namespace evtest
