// Services start clean whatever the agent inherited: only descriptors 0-2, every signal at its
// default and none blocked; a start that fails before the program runs is an exit with its
// reason.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

// What a careless parent leaves to the agent it starts, set in this process while the rig forks
// and execs the agent: a blocked signal, ignored ones and an open descriptor without
// close-on-exec. Undone when it goes.
struct careless_parent {
    static constexpr int LEAKED_FD = 251;
    sigset_t old_mask;
    struct sigaction old_quit{}, old_usr1{};
    careless_parent() {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &block, &old_mask);
        struct sigaction ign{};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGQUIT, &ign, &old_quit);
        sigaction(SIGUSR1, &ign, &old_usr1);
        int fd = open("/dev/null", O_RDONLY);
        dup2(fd, LEAKED_FD);
        close(fd);
    }
    ~careless_parent() {
        close(LEAKED_FD);
        sigaction(SIGQUIT, &old_quit, nullptr);
        sigaction(SIGUSR1, &old_usr1, nullptr);
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
};

// A signal set line of /proc/PID/status ("SigBlk", "SigIgn", "SigCgt") as its bits.
uint64_t status_mask(pid_t pid, const std::string &key) {
    std::istringstream in(rig::read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
    }
    return ~0ull;
}

uint64_t bit(int sig) { return 1ull << (sig - 1); }

std::set<int> open_fds(pid_t pid) {
    std::set<int> fds;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return fds;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
    }
    closedir(d);
    return fds;
}

TEST(CleanStartTest, AServiceHasOnlyTheStandardDescriptorsAndDefaultSignals) {
    rig::temp_dir dir{"rvagent-clean"};
    rig::agent_process agent;
    {
        careless_parent mess;
        ASSERT_TRUE(it::start_agent(dir, R"(
[[service]]
name = "sleeper"
command = ["sleep", "3600"]
restart = "never"
)", agent)) << rig::read_text(dir.path + "/agent.log");
    }
    // The agent did inherit the mess, so a service that shows none of it was cleaned.
    EXPECT_NE(status_mask(agent.pid, "SigBlk") & bit(SIGUSR2), 0u);
    EXPECT_EQ(status_mask(agent.pid, "SigIgn") & (bit(SIGQUIT) | bit(SIGUSR1)), bit(SIGQUIT) | bit(SIGUSR1));
    EXPECT_EQ(open_fds(agent.pid).count(careless_parent::LEAKED_FD), 1u);

    int32_t pid = -1;
    ASSERT_TRUE(rig::wait_until([&] {
        pid = get_service_pid("sleeper", 0);
        return pid > 1 && rig::read_text("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
    }));
    EXPECT_EQ(status_mask(pid, "SigBlk"), 0u) << "no signal blocked";
    EXPECT_EQ(status_mask(pid, "SigIgn"), 0u) << "none ignored (the agent ignores SIGPIPE)";
    EXPECT_EQ(status_mask(pid, "SigCgt"), 0u) << "none caught";
    // The program itself opens files while it starts (its locale's): look once it sleeps.
    rig::wait_until([&] { return rig::read_text("/proc/" + std::to_string(pid) + "/wchan") == "hrtimer_nanosleep"; },
                    std::chrono::seconds(5));
    std::string targets;
    for (int fd : open_fds(pid)) {
        char link[512] = "";
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        targets += std::to_string(fd) + " -> " + std::string(link, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
    }
    EXPECT_EQ(open_fds(pid), (std::set<int>{0, 1, 2})) << targets;
    EXPECT_EQ(std::stoi(it::stat_field(pid, 6)), pid) << "a session of its own";
    rig::stop_agent(agent);
}

TEST(CleanStartTest, AFailedStartIsAnExitWithItsReason) {
    rig::temp_dir dir{"rvagent-clean"};
    std::string plain = dir.file("plain.txt");
    rig::run({"sh", "-c", "echo text > " + plain + " && chmod 644 " + plain});
    struct start_case {
        const char *name, *command, *workdir, *reason;
    } cases[] = {
        {"missing-path", "\"/nonexistent/h14b/prog\"", "",
         "cannot run /nonexistent/h14b/prog: No such file or directory"},
        {"missing-name", "\"no-such-program-h14b\"", "", "cannot find no-such-program-h14b in PATH"},
        {"bad-workdir", "\"true\"", "/nonexistent/h14b/dir",
         "cannot enter its working directory /nonexistent/h14b/dir: No such file or directory"},
        {"not-executable", nullptr, "", "Permission denied"},
    };
    std::string config;
    for (const start_case &c : cases) {
        std::string command = c.command != nullptr ? c.command : "\"" + plain + "\"";
        config += std::string("[[service]]\nname = \"") + c.name + "\"\ncommand = [" + command +
                  "]\nrestart = \"never\"\n";
        if (*c.workdir != '\0') config += std::string("workdir = \"") + c.workdir + "\"\n";
    }
    rig::agent_process agent;
    ASSERT_TRUE(it::start_agent(dir, config, agent)) << rig::read_text(agent.log);
    std::vector<it::log_row> rows;
    ASSERT_TRUE(rig::wait_until([&] {
        rows = it::page_log(5, 1);
        return rows.size() >= std::size(cases);
    })) << rig::read_text(agent.log);
    for (const start_case &c : cases) {
        SCOPED_TRACE(c.name);
        const it::log_row *row = nullptr;
        for (const it::log_row &r : rows) {
            if (r.text.substr(r.text.find('_') + 1) == c.name) row = &r;
        }
        ASSERT_NE(row, nullptr);
        EXPECT_FALSE(row->normal);
        std::string file = rig::read_text(row->path);
        EXPECT_NE(file.find("Exit status: 127"), std::string::npos) << file;
        EXPECT_NE(file.find("Start failed: "), std::string::npos) << file;
        EXPECT_NE(file.find(c.reason), std::string::npos) << file;
    }
    EXPECT_NE(rig::read_text(agent.log).find("cannot find no-such-program-h14b in PATH"), std::string::npos);
    rig::stop_agent(agent);
}

} // namespace
