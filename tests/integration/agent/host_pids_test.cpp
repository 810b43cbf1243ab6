// The pids a host listing reads without walking the whole of /proc: every process a whole walk
// finds, while processes are made and end around it. And the reader threads, each on a
// descriptor table of its own, keep none of the process's other descriptors open.
#include "proc/host_pids.h"
#include "proc/pid_list.h"
#include "proc/procfs.h"
#include "proc/readers.h"

#include "rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool alive(pid_t p) { return kill(p, 0) == 0 || errno == EPERM; }

// Forks short-lived children until stopped, so that pids are handed out all the while.
struct churn {
    std::atomic<bool> stop{false};
    std::thread th;
    churn() {
        th = std::thread([this] {
            while (!stop) {
                pid_t c = fork();
                if (c == 0) _exit(0);
                if (c > 0) waitpid(c, nullptr, 0);
                usleep(2000);
            }
        });
    }
    ~churn() {
        stop = true;
        th.join();
    }
};

// Listings in a row, as a busy agent makes them: each must hold every process that a whole walk
// of /proc just before it found and that still lives after it, and a child made between two
// listings. They go on until some have read the stretch above an older listing only (at least
// five seconds after the first), and a few beyond.
TEST(HostPidsTest, APartialListingHasEveryProcessAWholeWalkFinds) {
    churn forks;
    int partial = 0;
    bool ok = rig::wait_until(
        [&] {
            pid_t child = fork();
            if (child == 0) {
                pause();
                _exit(0);
            }
            std::vector<pid_t> walked;
            rva::list_pids(walked);
            std::vector<pid_t> got;
            rva::host_pids_stamp stamp;
            rva::host_pids_now(got, stamp);
            EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
            EXPECT_TRUE(std::adjacent_find(got.begin(), got.end()) == got.end()) << "a pid twice";
            EXPECT_TRUE(std::binary_search(got.begin(), got.end(), child)) << "child " << child;
            for (pid_t p : walked) {
                if (!std::binary_search(got.begin(), got.end(), p) && alive(p)) {
                    ADD_FAILURE() << "pid " << p << " missing (" << (stamp.whole ? "whole" : "partial") << ")";
                }
            }
            std::vector<pid_t> kept;
            for (pid_t p : got) {
                if (alive(p)) kept.push_back(p);
            }
            rva::host_pids_keep(kept, stamp);
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            if (!stamp.whole) ++partial;
            usleep(200 * 1000);
            return partial >= 5 || ::testing::Test::HasFailure();
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(ok) << "no listing read only the stretch above an older one";
    EXPECT_GE(partial, 5);
}

// A pipe made before the readers start: once its writing end is closed here, its reader sees
// the end at once, as no reader thread holds a copy of it; and the readers read /proc.
TEST(ReaderPoolTest, ReadersHoldNoCopyOfTheProcesssDescriptors) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    rva::reader_pool pool;
    std::atomic<size_t> read_ok{0}, parts{0};
    rva::readers_run_pinned(pool, [&](size_t, size_t n) {
        rva::proc_stat st;
        if (rva::read_proc_stat(getpid(), st) && st.pid == getpid()) ++read_ok;
        parts = n;
    });
    EXPECT_EQ(read_ok.load(), parts.load());
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1) << "the pipe's end never came: a reader holds its writing end";
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 0);
    close(fds[0]);
    rva::readers_stop(pool);
}

} // namespace
