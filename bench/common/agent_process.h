// A real rvagent for the benchmarks: on its own socket and state directory, logging into dir,
// ending with the benchmark that started it.
#pragma once

#include <runview/host_transport.h>

#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace bench {

// Starts the agent and waits (up to 10 s) until it answers at sock; the platform's transport is
// pointed at sock.
inline pid_t start_agent(const char *rvagent_bin, const std::string &dir, const std::string &sock) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM); // no agent outlives a benchmark that died
        int fd = open((dir + "/agent.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 2);
        execl(rvagent_bin, rvagent_bin, "--socket", sock.c_str(), "--state-dir", (dir + "/state").c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    rvp::transport_set_socket_path(sock);
    for (int i = 0; i < 400 && rvp::transport_probe(500) != 0; ++i) usleep(25000);
    return pid;
}

} // namespace bench
