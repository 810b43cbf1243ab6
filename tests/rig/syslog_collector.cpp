#include "syslog_collector.h"
#include "rig.h"

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rig {
namespace {

const char *const RSYSLOGD = "/usr/sbin/rsyslogd";

// A loopback port free for tcp and udp now (the kernel's pick for a tcp bind).
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool listens(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

bool launch(syslog_collector &c, std::string &why) {
    c.pid = spawn({RSYSLOGD, "-n", "-f", c.dir + "/rsyslog.conf", "-i", c.dir + "/rsyslogd.pid"}, c.log, SIGKILL);
    if (c.pid < 0) {
        why = "cannot start rsyslogd";
        return false;
    }
    if (!wait_until([&] { return listens(c.port); }, std::chrono::seconds(20))) {
        why = "rsyslogd does not listen on 127.0.0.1:" + std::to_string(c.port) + ": " + read_text(c.log);
        stop_syslog_collector(c);
        return false;
    }
    return true;
}

} // namespace

bool start_syslog_collector(const std::string &dir, syslog_collector &c, std::string &why) {
    if (access(RSYSLOGD, X_OK) != 0) {
        why = "no rsyslogd here (Debian's rsyslog package)";
        return false;
    }
    c.dir = dir;
    c.port = free_port();
    c.out = dir + "/records.log";
    c.log = dir + "/rsyslogd.log";
    std::string work = dir + "/work";
    mkdir(work.c_str(), 0700);
    std::ofstream conf(dir + "/rsyslog.conf");
    std::string port = std::to_string(c.port);
    conf << "global(workDirectory=\"" << work << "\")\n"
         << "module(load=\"imtcp\")\nmodule(load=\"imudp\")\n"
         << "input(type=\"imtcp\" port=\"" << port << "\" address=\"127.0.0.1\")\n"
         << "input(type=\"imudp\" port=\"" << port << "\" address=\"127.0.0.1\")\n"
         << "template(name=\"parsed\" type=\"string\" string=\"%msgid%|%structured-data%|%rawmsg%\\n\")\n"
         << "*.* action(type=\"omfile\" file=\"" << c.out << "\" template=\"parsed\")\n";
    conf.close();
    return launch(c, why);
}

void stop_syslog_collector(syslog_collector &c) {
    if (c.pid <= 0) return;
    kill(c.pid, SIGTERM);
    bool ended = wait_until([&] { return waitpid(c.pid, nullptr, WNOHANG) == c.pid; }, std::chrono::seconds(10));
    if (!ended) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
    }
    c.pid = -1;
}

bool restart_syslog_collector(syslog_collector &c, std::string &why) { return launch(c, why); }

std::vector<std::string> collected(const syslog_collector &c, const std::string &msgid) {
    std::vector<std::string> out;
    std::istringstream in(read_text(c.out));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(msgid + "|", 0) == 0) out.push_back(line);
    }
    return out;
}

} // namespace rig
