// The processes a benchmark starts: a real rvagent, and sleeping children that swell the host's
// process count. All of them end with the benchmark that started them, however it ends.
#pragma once

#include <runview/host_transport.h>

#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <vector>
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

// n children that sleep until they are killed (fewer when fork fails).
inline std::vector<pid_t> start_sleepers(int n) {
    std::vector<pid_t> kids;
    pid_t parent = getpid();
    for (int i = 0; i < n; ++i) {
        pid_t c = fork();
        if (c == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0); // the benchmark ended before the signal was armed
            for (;;) pause();
        }
        if (c < 0) break;
        kids.push_back(c);
    }
    return kids;
}

inline void stop_sleepers(const std::vector<pid_t> &kids) {
    for (pid_t c : kids) kill(c, SIGKILL);
    for (pid_t c : kids) waitpid(c, nullptr, 0);
}

} // namespace bench
