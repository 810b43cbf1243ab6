// The state directory's disk full (a small tmpfs, so as root): exits are still shown, the agent
// says so once, leaves no empty log file, does not crash, and keeps its exit log on disk again
// once there is space.
#include "harness.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A tmpfs of size bytes at path while it lives.
struct small_disk {
    std::string path, why;
    bool mounted = false;
    small_disk(const std::string &p, size_t size) : path(p) {
        mkdir(path.c_str(), 0700);
        std::string opts = "size=" + std::to_string(size) + ",mode=0700";
        mounted = mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
        if (!mounted) why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    ~small_disk() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
};

// Fills the disk with a file of its own; false when no write ever failed.
bool fill(const std::string &file) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string block(4096, 'x');
    for (int i = 0; i < 100000; ++i) {
        if (write(fd, block.data(), block.size()) < 0) {
            close(fd);
            return errno == ENOSPC;
        }
    }
    close(fd);
    return false;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The "ended" lines so far, and the entry text of the last.
size_t ended_lines(const std::string &log, std::string *last = nullptr) {
    size_t n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.rfind("; exit-log entry ");
        if (line.find(") ended: ") == std::string::npos || at == std::string::npos) continue;
        ++n;
        if (last != nullptr) *last = line.substr(at + 17);
    }
    return n;
}

// The log's lines other than the services' starts and ends.
std::string notes(const std::string &log) {
    std::string out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("started service") == std::string::npos && line.find(") ended: ") == std::string::npos) {
            out += line + "\n";
        }
    }
    return out;
}

std::vector<std::string> empty_files(const std::string &folder) {
    std::vector<std::string> out;
    for (const std::string &name : it::folder_names(folder)) {
        struct stat st;
        if (stat((folder + "/" + name).c_str(), &st) == 0 && st.st_size == 0) out.push_back(name);
    }
    return out;
}

TEST(DiskFullTest, ExitsAreShownWhileTheDiskIsFullAndKeptAgainOnceThereIsSpace) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for the state directory takes root";
    rig::temp_dir dir{"rvagent-full"};
    // Room for the store and the 100 log files (a page each) once the filler is gone; far more
    // exits than that come and go while it is full, so the limit is kept in memory meanwhile.
    small_disk disk(dir.file("state"), 8 << 20);
    if (!disk.mounted) GTEST_SKIP() << disk.why;
    const std::string config = "[agent]\nmax_exit_log = 100\n"
                               "[[service]]\nname = \"chatty\"\ncommand = \"echo some output of mine; exit 1\"\n"
                               "restart = \"always\"\nrestart_delay_ms = 2\n";
    rig::agent_process agent;
    ASSERT_TRUE(it::start_agent(dir, config, agent)) << rig::read_text(dir.path + "/agent.log");
    ASSERT_TRUE(rig::wait_until([&] { return ended_lines(rig::read_text(agent.log)) >= 20; }));

    // Full: every exit is still shown, and the agent says once why it keeps them in memory.
    ASSERT_TRUE(fill(disk.path + "/filler"));
    size_t at_full = ended_lines(rig::read_text(agent.log));
    ASSERT_TRUE(rig::wait_until([&] { return ended_lines(rig::read_text(agent.log)) >= at_full + 300; }, 60s));
    std::string last;
    std::string log = rig::read_text(agent.log);
    ended_lines(log, &last);
    const size_t at_paging = ended_lines(log);
    std::vector<it::log_row> rows = it::page_log(5, 0);
    ASSERT_FALSE(rows.empty());
    // Paging takes a while, and the exits meanwhile come in at the log's end (one more may be
    // shown, not yet logged).
    EXPECT_LE(rows.size(), 101u + (ended_lines(rig::read_text(agent.log)) - at_paging))
        << "the limit holds in memory too";
    bool listed = false;
    for (const it::log_row &r : rows) listed = listed || r.text == last;
    EXPECT_TRUE(listed) << last << " is not shown";
    EXPECT_EQ(count_of(log, "cannot keep the exit log in "), 1u) << notes(log);
    // Whichever failed first, the log file or the store, says why.
    EXPECT_TRUE(log.find("No space left on device") != std::string::npos ||
                log.find("database or disk is full") != std::string::npos)
        << notes(log);
    EXPECT_EQ(count_of(log, "cannot write"), 0u) << "no line per exit";
    EXPECT_EQ(empty_files(agent.state + "/logs"), std::vector<std::string>{}) << "no empty log file";
    EXPECT_TRUE(rig::agent_answers(agent.socket));

    // Space again: the exit log is kept on disk again, said once, and what was shown meanwhile
    // is stored too.
    ASSERT_EQ(unlink((disk.path + "/filler").c_str()), 0);
    ASSERT_TRUE(rig::wait_until([&] { return rig::read_text(agent.log).find("the exit log is kept in ") != std::string::npos; }, 30s));
    size_t at_space = ended_lines(rig::read_text(agent.log));
    ASSERT_TRUE(rig::wait_until([&] { return ended_lines(rig::read_text(agent.log)) >= at_space + 50; }, 60s));
    EXPECT_EQ(rig::stop_agent(agent), 0);
    log = rig::read_text(agent.log);
    EXPECT_EQ(count_of(log, "the exit log is kept in "), 1u) << notes(log);
    EXPECT_EQ(count_of(log, "cannot keep the exit log in "), 1u) << notes(log);
    ended_lines(log, &last);

    ASSERT_TRUE(it::start_agent(dir, "[agent]\nmax_exit_log = 100\n", agent));
    rows = it::page_log(5, 0);
    EXPECT_EQ(rows.size(), 100u) << "every entry kept, up to the limit";
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().text, last) << "the newest stored";
    std::set<std::string> named;
    for (const it::log_row &r : rows) {
        if (!r.path.empty()) named.insert(r.path.substr(r.path.rfind('/') + 1));
    }
    std::set<std::string> files;
    DIR *d = opendir((agent.state + "/logs").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') files.insert(e->d_name);
    }
    closedir(d);
    EXPECT_EQ(files, named) << "no file without its entry";
    rig::stop_agent(agent);
}

// The entry texts ("<hex id>_<name>") shown now, with the pid of each.
std::map<std::string, int32_t> shown_entries() {
    std::map<std::string, int32_t> out;
    for (const it::log_row &r : it::page_log(5, 0)) out[r.text.substr(0, r.text.find('_'))] = r.pid;
    return out;
}

off_t size_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// A 1 MiB state disk: the store's journal stays small, so space that comes back is the exit
// log's again, also after a restart; a clear that cannot be written says why and fails; and
// an agent killed while its disk is full never gives an id it showed to another exit.
TEST(DiskFullTest, OnASmallDiskTheJournalStaysSmallAndNoShownIdIsUsedAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for the state directory takes root";
    rig::temp_dir dir{"rvagent-tiny"};
    small_disk disk(dir.file("state"), 1 << 20);
    if (!disk.mounted) GTEST_SKIP() << disk.why;
    const std::string config = "[agent]\nmax_exit_log = 40\n" + it::admin_group_line() +
                               "[[service]]\nname = \"chatty\"\ncommand = \"echo some output of mine; exit 1\"\n"
                               "restart = \"always\"\nrestart_delay_ms = 5\n";
    rig::agent_process agent;
    ASSERT_TRUE(it::start_agent(dir, config, agent)) << rig::read_text(dir.path + "/agent.log");
    ASSERT_TRUE(rig::wait_until([&] { return ended_lines(rig::read_text(agent.log)) >= 300; }, 60s));
    EXPECT_LE(size_of(agent.state + "/rvagent.db-wal"), 256 * 1024) << "the journal is kept small";

    // Full, then space again: the agent says both, and the journal has not eaten the space. (On
    // a disk this full the log's own trimming can free a file's room for a moment, so the agent
    // may say it is back and full again before the filler goes: what counts is that it says it
    // is full, and that what it says last once the space is back is that the log is kept again.)
    const char *FULL = "cannot keep the exit log in ", *BACK = "the exit log is kept in ";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        size_t said_full = count_of(rig::read_text(agent.log), FULL);
        ASSERT_TRUE(fill(disk.path + "/filler"));
        ASSERT_TRUE(rig::wait_until([&] { return count_of(rig::read_text(agent.log), FULL) > said_full; }, 60s))
            << notes(rig::read_text(agent.log));
        ASSERT_EQ(unlink((disk.path + "/filler").c_str()), 0);
        EXPECT_TRUE(rig::wait_until([&] {
            std::string log = rig::read_text(agent.log);
            size_t full = log.rfind(FULL), back = log.rfind(BACK);
            return back != std::string::npos && (full == std::string::npos || back > full);
        }, 60s)) << notes(rig::read_text(agent.log));
    }

    // A store that cannot be written (full, or held by another writer): a clear fails and says
    // why, or (the full journal had room for it) works.
    struct clear_case {
        const char *what;
        bool full, held;
    } clears[] = {{"the disk full", true, false}, {"the store held by another writer", false, true}};
    for (const clear_case &c : clears) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(rig::wait_until([] { return !it::page_log(5, 0).empty(); })) << "something to clear";
        if (c.full) {
            ASSERT_TRUE(fill(disk.path + "/filler"));
        }
        sqlite3 *db = nullptr;
        if (c.held) {
            ASSERT_EQ(sqlite3_open((agent.state + "/rvagent.db").c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        // Every exit meanwhile waits its turn at the held store (2 s each), and the clear after
        // them: a deadline for the answer, not for the speed of a loaded machine.
        rig::result clear = rig::run({rig::rvsh_path(), "--socket", agent.socket, "--deadline", "60000", "clear",
                                      "processes", "log", "all"});
        if (db != nullptr) sqlite3_close(db);
        if (c.full) unlink((disk.path + "/filler").c_str());
        if (c.full && clear.status == 0) continue;
        EXPECT_NE(clear.status, 0) << clear.out << clear.err << notes(rig::read_text(agent.log)).substr(0, 3000);
        EXPECT_NE(clear.err.find("% refused by the agent: the agent could not write its store"), std::string::npos) << clear.err;
        EXPECT_EQ(clear.err.find("takes root"), std::string::npos) << clear.err;
    }

    // Killed while full, after exits it showed but could not store.
    ASSERT_TRUE(fill(disk.path + "/filler"));
    size_t at_full = ended_lines(rig::read_text(agent.log));
    ASSERT_TRUE(rig::wait_until([&] { return ended_lines(rig::read_text(agent.log)) >= at_full + 60; }, 60s));
    std::map<std::string, int32_t> before = shown_entries();
    rig::kill_agent(agent);
    std::string first_log = rig::read_text(agent.log);
    ASSERT_EQ(unlink((disk.path + "/filler").c_str()), 0);
    ASSERT_TRUE(it::start_agent(dir, config, agent)) << rig::read_text(dir.path + "/agent.log");
    ASSERT_TRUE(rig::wait_until([&] { return ended_lines(rig::read_text(agent.log)) >= ended_lines(first_log) + 60; }, 60s));
    std::map<std::string, int32_t> after = shown_entries();
    std::string log = rig::read_text(agent.log).substr(first_log.size());
    rig::stop_agent(agent);
    int reused = 0;
    for (const auto &[id, pid] : after) {
        auto was = before.find(id);
        if (was != before.end() && was->second != pid) ++reused;
    }
    EXPECT_EQ(reused, 0) << "ids shown before the kill given to other exits after it";
    EXPECT_EQ(count_of(log, "cannot keep the exit log in "), 0u) << "the restarted agent keeps its log on disk: " << notes(log);
}

} // namespace
