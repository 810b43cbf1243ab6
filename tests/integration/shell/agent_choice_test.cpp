// Which agent rvsh talks to, and whom it trusts: the embedded agent only when there is no agent
// at all, never in place of one that does not answer; a spoofed socket or folder refused with
// its reason; another user's idle connections never locking anyone out; a session told when its
// agent changes. The parts with other users run as rvtest1 and rvtest2 (made when missing).
#include "process.h"

#include <runview/wire.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::vector<std::string> rvsh_argv(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {shtest::rvsh_path(), "--library", shtest::real_library()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

sockaddr_un address_of(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// Answers every request on the listening socket fd with status 0 and no body, as an agent would
// that lists nothing; never returns. Run in a child of its own.
int serve_fake(int fd) {
    if (listen(fd, 16) != 0) return 2;
    std::vector<uint8_t> ok;
    rvw::encode_reply(ok, 0, nullptr, 0);
    for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        if (fork() == 0) {
            uint8_t buf[70000];
            while (recv(c, buf, sizeof buf, 0) > 0) send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
            _exit(0);
        }
        close(c);
    }
}

// A socket at path that anybody may connect to; its fd, or -1.
int socket_at(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr = address_of(path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return -1;
    chmod(path.c_str(), 0777);
    return fd;
}

int fake_agent(const std::string &path) {
    int fd = socket_at(path);
    return fd < 0 ? 1 : serve_fake(fd);
}

// Runs its function when the test leaves, however it leaves.
struct at_end {
    std::function<void()> fn;
    ~at_end() { fn(); }
};

void end(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

class AgentChoice : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef RVSH_HAVE_AGENT
        GTEST_SKIP() << "the agent library is not built, so rvsh has no agent to choose";
#endif
        if (rig::rvagent_path().empty()) GTEST_SKIP() << "rvagent is not built";
    }
    void TearDown() override {
        rig::stop_agent(agent);
        for (pid_t p : children) end(p);
    }
    void start_agent(const std::string &config = "") {
        agent = rig::agent_in(dir.path);
        std::ofstream(agent.config) << config;
        std::string err;
        ASSERT_TRUE(rig::start_agent(agent, err)) << err;
    }
    // The two users, or a skip.
    bool users() {
        if (geteuid() != 0) return false;
        std::string why;
        return rig::test_user("rvtest1", one, why) && rig::test_user("rvtest2", two, why);
    }
    shtest::temp_dir dir;
    rig::agent_process agent;
    rig::user one, two;
    std::vector<pid_t> children;
};

TEST_F(AgentChoice, VerboseSaysWhichAgentAnswers) {
    start_agent();
    shtest::result r = shtest::run(rvsh_argv({"-v", "--socket", agent.socket, "show", "system", "resources"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "rvsh: the agent at " + agent.socket + " answers (pid " + std::to_string(agent.pid) +
                               ", uid " + std::to_string(geteuid()) + ")"))
        << r.err;
    r = shtest::run(rvsh_argv({"-v", "--embedded", "show", "system", "resources"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "rvsh: the agent inside rvsh answers (--embedded)")) << r.err;
}

// Without --socket: the embedded agent when nothing is at the default socket, or only the file
// an agent left when it was killed; a failure with the reason when an agent is there but does
// not answer. With --socket: a failure whenever no agent answers there.
TEST_F(AgentChoice, EmbeddedOnlyWhenThereIsNoAgentAtAll) {
    start_agent();
    rig::kill_agent(agent); // SIGKILL: the socket file stays behind
    struct stat st;
    ASSERT_EQ(stat(agent.socket.c_str(), &st), 0);
    std::string silent = dir.file("silent.sock");
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address_of(silent);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0); // connections wait, nobody answers
    struct choice_case {
        const char *what;
        std::vector<std::string> args;
        std::string socket_env;
        int status;
        std::string says;
    } cases[] = {
        {"no socket", {"-v"}, dir.file("none.sock"), 0,
         "no agent at " + dir.file("none.sock") + " (no socket there): the agent inside rvsh answers"},
        {"a stale socket", {"-v"}, agent.socket, 0,
         "no agent at " + agent.socket + " (a stale socket: nothing listens there): the agent inside rvsh answers"},
        {"an agent that does not answer", {"--deadline", "500"}, silent, 1,
         "rvsh: the agent at " + silent + " (pid " + std::to_string(getpid()) + ") does not answer within 500 ms"},
        {"no socket, named", {"--socket", dir.file("none.sock")}, "", 1,
         "rvsh: no agent at " + dir.file("none.sock") + " (no socket there)"},
        {"a stale socket, named", {"--socket", agent.socket}, "", 1, "a stale socket: nothing listens there"},
    };
    for (const choice_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"show", "system", "resources"});
        std::vector<std::string> env;
        if (!c.socket_env.empty()) env.push_back("RUNVIEW_SOCKET=" + c.socket_env);
        shtest::result r = shtest::run(rvsh_argv(args), env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
        EXPECT_EQ(has(r.out, "Memory usage:"), c.status == 0) << r.out;
    }
    close(listener);
}

// An agent out of connections: rvsh waits for room within its deadline, then says why. The
// deadline holds for that wait too (--deadline, else the default 10 s): with 1000 ms it has given
// up well before the default would have passed.
TEST_F(AgentChoice, AnAgentWithNoRoomLeftSaysSoWithinTheDeadline) {
    start_agent("[agent]\nmax_clients = 1\n");
    int held = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address_of(agent.socket);
    ASSERT_EQ(connect(held, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    struct room_case {
        const char *what;
        std::vector<std::string> args;
        double within_s; // 0: not timed
    } cases[] = {
        {"the default deadline", {}, 0},
        {"--deadline 1000", {"--deadline", "1000"}, 5.0},
    };
    for (const room_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"show", "system", "resources"});
        shtest::result r;
        double wall_s = 0;
        // The held connection is taken in at the agent's next look; until then rvsh may still get in.
        ASSERT_TRUE(shtest::eventually([&] {
            auto t = std::chrono::steady_clock::now();
            r = shtest::run(rvsh_argv(args), {"RUNVIEW_SOCKET=" + agent.socket});
            wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
            return r.status != 0;
        })) << r.out;
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, "rvsh: the agent at " + agent.socket + " (pid " + std::to_string(agent.pid) +
                                   ") refused the connection: it has too many"))
            << r.err;
        if (c.within_s > 0) {
            EXPECT_LT(wall_s, c.within_s) << "the default deadline is 10 s";
        }
    }
    EXPECT_TRUE(has(rig::read_text(agent.log), "already 1 connections (max_clients)"));
    close(held);
}

// rvtest1 plants a folder and an agent of its own in it; or its socket in a folder of rvtest2's
// that others may write by mistake; or it serves a socket root made: rvtest2's rvsh refuses each
// with the reason, and without --socket (the default path) answers with its own embedded agent
// instead.
TEST_F(AgentChoice, ASpoofedFolderSocketOrPeerIsRefusedWithItsReason) {
    if (!users()) GTEST_SKIP() << "needs root and the users rvtest1 and rvtest2";
    std::string planted = "/tmp/rv-spoof-" + std::to_string(getpid());
    std::string careless = "/tmp/rv-careless-" + std::to_string(getpid());
    at_end cleanup{[&] {
        for (pid_t p : children) end(p);
        children.clear();
        rig::run_as(one, {"rm", "-rf", planted});
        rig::run_as(two, {"rm", "-rf", careless});
    }};
    ASSERT_EQ(rig::run_as(two, {"sh", "-c", "mkdir " + careless + " && chmod 777 " + careless}).status, 0);
    std::string served = dir.file("by-root.sock"); // root's folder and socket, rvtest1 listening
    int root_made = socket_at(served);
    ASSERT_GE(root_made, 0);
    children.push_back(rig::fork_as(one, [&] {
        if (mkdir(planted.c_str(), 0777) != 0 || chmod(planted.c_str(), 0777) != 0) return 3;
        return fake_agent(planted + "/rvagent.sock");
    }));
    children.push_back(rig::fork_as(one, [&] { return fake_agent(careless + "/rvagent.sock"); }));
    children.push_back(rig::fork_as(one, [&] { return serve_fake(root_made); }));
    close(root_made);
    struct stat st;
    ASSERT_TRUE(shtest::eventually([&] {
        return stat((planted + "/rvagent.sock").c_str(), &st) == 0 && stat((careless + "/rvagent.sock").c_str(), &st) == 0;
    }));
    std::string not_root_nor_you = ", neither root nor you (uid " + std::to_string(two.uid) + ")";
    struct spoof_case {
        const char *what;
        std::string socket, why;
    } cases[] = {
        {"another user's folder", planted + "/rvagent.sock",
         planted + " is owned by uid " + std::to_string(one.uid) + not_root_nor_you},
        {"a folder others may write", careless + "/rvagent.sock", careless + " may be written by others (mode 0777)"},
        {"another user serving", served, served + " is served by uid " + std::to_string(one.uid) + not_root_nor_you},
    };
    for (const spoof_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> named = rvsh_argv({"--socket", c.socket, "show", "system", "resources"});
        shtest::result r;
        // The last one refuses only once rvtest1 listens.
        ASSERT_TRUE(shtest::eventually([&] {
            r = rig::run_as(two, named);
            return has(r.err, "not trusting");
        })) << r.err;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "rvsh: not trusting the agent: " + c.why + "\n");
        EXPECT_FALSE(has(r.out, "Memory usage:"));
        shtest::result by_default = rig::run_as(two, rvsh_argv({"show", "system", "resources"}), {"RUNVIEW_SOCKET=" + c.socket});
        EXPECT_EQ(by_default.status, 0) << by_default.err;
        EXPECT_EQ(by_default.err, "rvsh: not trusting the agent: " + c.why + "; the agent inside rvsh answers instead\n");
        EXPECT_TRUE(has(by_default.out, "Memory usage:")) << "real figures, from the embedded agent";
    }
}

// A user without XDG_RUNTIME_DIR has /tmp/runview-<uid> as its default socket's folder,
// and another user made that folder first. The user's rvsh is not fooled, and its rvagent
// refuses to serve there.
TEST_F(AgentChoice, AnotherUsersFolderAtTheTmpDefaultIsNeverTrusted) {
    if (!users()) GTEST_SKIP() << "needs root and the users rvtest1 and rvtest2";
    std::string planted = "/tmp/runview-" + std::to_string(two.uid);
    struct stat st;
    if (lstat(planted.c_str(), &st) == 0) GTEST_SKIP() << planted << " exists already; not touching it";
    at_end cleanup{[&] {
        for (pid_t p : children) end(p);
        children.clear();
        rig::run_as(one, {"rm", "-rf", planted});
    }};
    children.push_back(rig::fork_as(one, [&] {
        if (mkdir(planted.c_str(), 0777) != 0 || chmod(planted.c_str(), 0777) != 0) return 3;
        return fake_agent(planted + "/rvagent.sock");
    }));
    ASSERT_TRUE(shtest::eventually([&] { return stat((planted + "/rvagent.sock").c_str(), &st) == 0; }));
    std::vector<std::string> env = {"-XDG_RUNTIME_DIR", "-RUNVIEW_SOCKET"};
    std::vector<std::string> argv = rvsh_argv({"show", "system", "resources"});
    shtest::result r = rig::run_as(two, argv, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "rvsh: not trusting the agent: " + planted + " is owned by uid " + std::to_string(one.uid)))
        << r.err;
    rig::result agent_run = rig::run_as(two, {rig::rvagent_path(), "--state-dir", "-"}, env);
    EXPECT_EQ(agent_run.status, 1);
    EXPECT_TRUE(has(agent_run.err, "rvagent: cannot start: " + planted + " is owned by uid " + std::to_string(one.uid)))
        << agent_run.err;
}

// rvtest1 plants symbolic links to root's genuine agent: as the folder named, as the socket
// itself, and as /tmp/runview-<uid>, the default folder of rvtest2 without XDG_RUNTIME_DIR.
// rvtest1 could point them elsewhere at any time, so rvtest2's rvsh follows none of them.
TEST_F(AgentChoice, AnotherUsersLinkToRootsAgentIsNeverFollowed) {
    if (!users()) GTEST_SKIP() << "needs root and the users rvtest1 and rvtest2";
    agent = rig::agent_in(dir.path);
    agent.socket = dir.file("rvagent.sock"); // the name a default folder holds
    std::ofstream(agent.config) << "";
    std::string err;
    ASSERT_TRUE(rig::start_agent(agent, err)) << err;
    std::string folder_link = "/tmp/rv-link-" + std::to_string(getpid());
    std::string socket_link = "/tmp/rv-sock-link-" + std::to_string(getpid());
    std::string default_link = "/tmp/runview-" + std::to_string(two.uid);
    struct stat st;
    bool default_free = lstat(default_link.c_str(), &st) != 0;
    at_end cleanup{[&] {
        rig::run_as(one, {"rm", "-f", folder_link, socket_link});
        if (default_free) {
            rig::run_as(one, {"rm", "-f", default_link});
        }
    }};
    ASSERT_EQ(rig::run_as(one, {"ln", "-s", dir.path, folder_link}).status, 0);
    ASSERT_EQ(rig::run_as(one, {"ln", "-s", agent.socket, socket_link}).status, 0);
    // Another test (here or another run's) may hold that name meanwhile: the case is left out.
    default_free = default_free && rig::run_as(one, {"ln", "-s", dir.path, default_link}).status == 0;
    std::string owned = " is a symbolic link that is owned by uid " + std::to_string(one.uid) +
                        ", neither root nor you (uid " + std::to_string(two.uid) + ")";
    struct link_case {
        const char *what;
        std::vector<std::string> env; // where rvtest2's rvsh looks by default
        std::string why;
    } cases[] = {
        {"the folder", {"RUNVIEW_SOCKET=" + folder_link + "/rvagent.sock"}, folder_link + owned},
        {"the socket", {"RUNVIEW_SOCKET=" + socket_link}, socket_link + owned},
        {"the default folder", {"-XDG_RUNTIME_DIR", "-RUNVIEW_SOCKET"}, default_link + owned},
    };
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "the default folder" && !default_free) {
            std::printf("note: %s is taken by another test; the default folder's case was not tried\n",
                        default_link.c_str());
            continue;
        }
        shtest::result r = rig::run_as(two, rvsh_argv({"-v", "show", "system", "resources"}), c.env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.err, "rvsh: not trusting the agent: " + c.why)) << r.err;
        EXPECT_FALSE(has(r.err, "answers (pid " + std::to_string(agent.pid))) << "root's agent answered: " << r.err;
        EXPECT_TRUE(has(r.out, "Memory usage:")) << "real figures, from the embedded agent";
    }
    // Root's own link to its own agent is its to change: followed.
    std::string roots_link = dir.file("own-link.sock");
    ASSERT_EQ(symlink(agent.socket.c_str(), roots_link.c_str()), 0);
    shtest::result own = shtest::run(rvsh_argv({"-v", "--socket", roots_link, "show", "system", "resources"}));
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_TRUE(has(own.err, "answers (pid " + std::to_string(agent.pid))) << own.err;
}

// rvtest1 opens 200 connections and leaves them idle: rvtest2's rvsh and root's still answer.
// With limits so tight that rvtest1 and rvtest2 fill every connection they may have, root's
// still does.
TEST_F(AgentChoice, IdleConnectionsOfOneUserLockNobodyOut) {
    if (!users()) GTEST_SKIP() << "needs root and the users rvtest1 and rvtest2";
    struct lockout_case {
        const char *what;
        std::string config;
        bool two_floods;
        bool two_answers;
    } cases[] = {
        {"the default limits", "", false, true},
        {"8 connections, 4 a user, 2 for root", "[agent]\nmax_clients = 8\nmax_clients_per_uid = 4\nreserved_clients = 2\n",
         true, false},
    };
    for (const lockout_case &c : cases) {
        SCOPED_TRACE(c.what);
        start_agent(c.config);
        auto flood = [&](const rig::user &u) {
            int ready[2];
            EXPECT_EQ(pipe(ready), 0);
            pid_t p = rig::fork_as(u, [&] {
                std::vector<int> held;
                for (int i = 0; i < 200; ++i) {
                    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
                    sockaddr_un addr = address_of(agent.socket);
                    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) held.push_back(fd);
                }
                char n = static_cast<char>(held.size() > 0);
                [[maybe_unused]] ssize_t w = write(ready[1], &n, 1);
                for (;;) pause();
                return 0;
            });
            children.push_back(p);
            close(ready[1]);
            char n = 0;
            EXPECT_EQ(read(ready[0], &n, 1), 1);
            close(ready[0]);
        };
        flood(one);
        if (c.two_floods) flood(two);
        // Every connection the agent refused is closed; those it took stay idle.
        ASSERT_TRUE(shtest::eventually([&] {
            return has(rig::read_text(agent.log), "uid " + std::to_string(one.uid) + " already has");
        })) << rig::read_text(agent.log);
        std::vector<std::string> argv = rvsh_argv({"--socket", agent.socket, "show", "processes"});
        shtest::result root = shtest::run(argv);
        EXPECT_EQ(root.status, 0) << root.err;
        EXPECT_TRUE(has(root.out, "PID")) << root.out;
        shtest::result other = rig::run_as(two, argv);
        EXPECT_EQ(other.status, c.two_answers ? 0 : 1) << other.err;
        if (!c.two_answers) {
            EXPECT_TRUE(has(other.err, "refused the connection: it has too many")) << other.err;
        }
        for (pid_t p : children) end(p);
        children.clear();
        rig::stop_agent(agent);
    }
}

// A session on an agent's socket (commands on standard input) says when the agent that answers
// is gone, and when one answers again.
TEST_F(AgentChoice, ASessionSaysWhenItsAgentChanges) {
    start_agent();
    std::string fifo = dir.file("commands");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string line;
    for (const std::string &a : rvsh_argv({"--socket", agent.socket})) line += "'" + a + "' ";
    shtest::running sh = shtest::start({"sh", "-c", "exec " + line + "< " + fifo});
    int w = open(fifo.c_str(), O_WRONLY | O_CLOEXEC); // the agent started below must not hold it
    ASSERT_GE(w, 0);
    auto say = [&](const std::string &text) { ASSERT_EQ(write(w, text.data(), text.size()), static_cast<ssize_t>(text.size())); };
    auto passes = [&] { return shtest::count_of(shtest::read_file(sh.out_path), "Memory usage:"); };
    pid_t first = agent.pid;
    say("show system resources\n");
    ASSERT_TRUE(shtest::eventually([&] { return passes() == 1; }));
    rig::stop_agent(agent);
    say("show system resources\n");
    ASSERT_TRUE(shtest::eventually([&] { return has(shtest::read_file(sh.err_path), "no longer answers"); }))
        << shtest::read_file(sh.err_path);
    start_agent();
    say("show system resources\n");
    ASSERT_TRUE(shtest::eventually([&] { return passes() == 2; })) << shtest::read_file(sh.err_path);
    close(w);
    EXPECT_EQ(shtest::wait_for(sh), 1) << "the line the agent was gone for failed, so the session does";
    std::string err = shtest::read_file(sh.err_path);
    EXPECT_TRUE(has(err, "% the agent at " + agent.socket + " (pid " + std::to_string(first) +
                             ") no longer answers: no agent at " + agent.socket + " (no socket there)"))
        << err;
    EXPECT_TRUE(has(err, "% the agent at " + agent.socket + " answers again (pid " + std::to_string(agent.pid) + ")"))
        << err;
}

} // namespace
