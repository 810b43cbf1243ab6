// The stat files a reader keeps open between listings: each read gives the process as it is
// now, a file whose process ended is closed, a pid handed to a new process is read as that one,
// and an idle reader gives its files back.
#include "proc/held_stat.h"
#include "proc/procfs.h"
#include "proc/readers.h"

#include "rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A child that waits, named name.
pid_t sleeper(const char *name) {
    pid_t c = fork();
    if (c == 0) {
        prctl(PR_SET_NAME, name);
        for (;;) pause();
    }
    return c;
}

void end(pid_t p) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
}

bool state_of(pid_t pid, char &state) {
    rva::proc_stat st;
    if (!rva::read_proc_stat(pid, st)) return false;
    state = st.state;
    return true;
}

// Whether a sleeper has taken its name and waits.
bool settled(pid_t pid, const char *name) {
    rva::proc_stat st;
    return rva::read_proc_stat(pid, st) && st.state == 'S' && std::string(st.comm) == name;
}

// One walk over pids through this thread's held files: each one's stat, or a state of 0 for
// one not read.
std::vector<rva::proc_stat> walk(const std::vector<pid_t> &pids) {
    std::vector<rva::proc_stat> out(pids.size());
    rva::held_stat_walk_begin();
    for (size_t i = 0; i < pids.size(); ++i) {
        if (!rva::read_proc_stat_held(pids[i], out[i])) out[i].state = 0;
    }
    rva::held_stat_walk_end();
    return out;
}

size_t open_files_of(pid_t tid) {
    std::string dir = "/proc/self/task/" + std::to_string(tid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    size_t n = 0;
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
    return n;
}

// Each walk reads the process as it is then (stopped, then running again), and a process that
// ended leaves nothing held.
TEST(HeldStatTest, AHeldFileReadsItsProcessAsItIsAndIsClosedOnceItEnds) {
    rva::held_stat_allow();
    pid_t a = sleeper("rvheld-ab"), b = sleeper("rvheld-ab");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    if (a > b) std::swap(a, b); // a walk goes up the pids
    char st = 0;
    ASSERT_TRUE(rig::wait_until([&] { return settled(a, "rvheld-ab") && settled(b, "rvheld-ab"); }));
    auto self = static_cast<pid_t>(syscall(SYS_gettid));
    size_t files_before = open_files_of(self);
    std::vector<rva::proc_stat> first = walk({a, b});
    EXPECT_EQ(first[0].state, 'S');
    EXPECT_STREQ(first[1].comm, "rvheld-ab");
    EXPECT_EQ(rva::held_stat_count(), 2u);

    kill(a, SIGSTOP);
    ASSERT_TRUE(rig::wait_until([&] { return state_of(a, st) && st == 'T'; }));
    EXPECT_EQ(walk({a, b})[0].state, 'T') << "the held file gave the old state";
    kill(a, SIGCONT);
    ASSERT_TRUE(rig::wait_until([&] { return state_of(a, st) && st == 'S'; }));
    EXPECT_EQ(walk({a, b})[0].state, 'S');

    // A walk that passes a over closes its file; one that finds b ended closes b's.
    EXPECT_EQ(walk({b})[0].state, 'S');
    EXPECT_EQ(rva::held_stat_count(), 1u);
    EXPECT_EQ(open_files_of(self), files_before + 1) << "the file of a process the walk passed over stays open";
    end(b);
    EXPECT_EQ(walk({b})[0].state, 0) << "a process that ended was read";
    EXPECT_EQ(rva::held_stat_count(), 0u);
    EXPECT_EQ(open_files_of(self), files_before) << "the file of a process that ended stays open";
    end(a);
}

// The kernel hands an ended process's pid to a new one (made so here through ns_last_pid):
// the file held for the old process is never read as the new one's.
TEST(HeldStatTest, APidHandedToANewProcessIsReadAsThatOne) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (kernel.ns_last_pid)";
    rva::held_stat_allow();
    bool reused = false;
    for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
        pid_t old = sleeper("rvheld-old");
        ASSERT_GT(old, 0);
        ASSERT_TRUE(rig::wait_until([&] { return settled(old, "rvheld-old"); }));
        ASSERT_STREQ(walk({old})[0].comm, "rvheld-old");
        end(old);
        FILE *f = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
        if (f == nullptr) GTEST_SKIP() << "kernel.ns_last_pid cannot be written here";
        std::fprintf(f, "%d", old - 1);
        std::fclose(f);
        pid_t now = sleeper("rvheld-new");
        ASSERT_GT(now, 0);
        if (now == old) {
            reused = true;
            ASSERT_TRUE(rig::wait_until([&] { return settled(now, "rvheld-new"); }));
            std::vector<rva::proc_stat> seen = walk({now});
            EXPECT_STREQ(seen[0].comm, "rvheld-new") << "the held file of the ended process was read";
        }
        end(now); // another fork took the pid first: again
        walk({});
    }
    EXPECT_TRUE(reused) << "no new process got the pid in 20 tries";
}

// A reader of the pool keeps its share's files after a listing, and gives them back once it
// has had no work for the pool's idle time.
TEST(ReaderPoolTest, AnIdleReaderGivesItsHeldFilesBack) {
    std::vector<pid_t> kids;
    for (int i = 0; i < 50; ++i) kids.push_back(sleeper("rvheld-idle"));
    std::sort(kids.begin(), kids.end());
    rva::reader_pool pool;
    pool.held_idle = std::chrono::milliseconds(300);
    std::mutex m;
    std::vector<pid_t> tids;
    std::atomic<size_t> read{0}, held{0};
    rva::readers_run_pinned(pool, [&](size_t, size_t) {
        std::vector<rva::proc_stat> seen = walk(kids);
        for (const rva::proc_stat &s : seen) read += s.state != 0 ? 1 : 0;
        held += rva::held_stat_count();
        std::lock_guard<std::mutex> lock(m);
        tids.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
    });
    EXPECT_EQ(read.load(), kids.size() * tids.size());
    EXPECT_EQ(held.load(), kids.size() * tids.size()) << "the readers kept none of the files";
    ASSERT_FALSE(tids.empty());
    for (pid_t tid : tids) {
        // Its own /proc and the standard three beside what it holds, until it gives them back.
        EXPECT_TRUE(rig::wait_until([&] { return open_files_of(tid) <= 4; }))
            << "reader " << tid << " still holds " << open_files_of(tid) << " files";
    }
    rva::readers_stop(pool);
    for (pid_t k : kids) end(k);
}

} // namespace
