// A plain HTTP/1.1 client for the metrics tests (one request per connection, the whole answer
// read until the server closes), and where an agent's metrics endpoint listens.
#pragma once

#include "rig.h"

#include <chrono>
#include <string>
#include <vector>

namespace mt {

struct http_answer {
    int status = 0; // 0: no answer
    std::string headers; // the header lines as they came, lower case
    std::string body;
};

// GET (or another method) of path at 127.0.0.1:port with extra header lines ("Name: value").
http_answer http_request(int port, const std::string &path, const std::vector<std::string> &headers = {},
                         const std::string &method = "GET",
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The port of the metrics endpoint that the agent logged ("metrics on http://...:PORT/..."), or 0.
int metrics_port(const rig::agent_process &a);

// A free loopback tcp port (bound and let go: another process may take it meanwhile).
int free_port();

// The value of sample (name{labels} exactly as written) in an exposition, or -1 when absent.
double sample_value(const std::string &exposition, const std::string &sample);

} // namespace mt
