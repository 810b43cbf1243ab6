// What the agent writes and deletes stays in its folders: a planted symbolic link or a path
// planted in the store makes it touch nothing outside, the shell is never handed a path outside
// the log folder, and service output is kept to root and the admin group.
#include "harness.h"

#include <runview/rv_errors.h>

#include <gtest/gtest.h>

#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The service exits with status 3 right after its output and is never restarted, so one run of the
// agent adds a single crasher entry to the exit log and a test can wait for that entry alone.
const char *const FAILS_ONCE =
    "[[service]]\nname = \"crasher\"\ncommand = [\"sh\", \"-c\", \"echo crasher output; exit 3\"]\n"
    "restart = \"never\"\n";

// The exchange is told that the request is 80 bytes long whatever the vector holds, so
// info_request must give at least that many. Just the return code comes back; callers page the log
// afterwards to see what the clear did.
int clear_all() {
    std::vector<uint8_t> req = it::info_request(0, 0, 6, 0);
    return it::exchange(3621, REQ_CLEAR, req.data(), 80).rc;
}

void write_file(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// Plants an entry in the agent's store, as a user who may write it would.
void plant(const std::string &db_path, uint64_t id, const std::string &name, const std::string &path) {
    // Needs a store the agent has already made: sqlite3_open would create an empty database at a
    // missing path, and preparing the insert would then fail for want of the exit_log table.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO exit_log(id, pid, time, vdc, wait_status, normal, "
                                     "stack, core, name, path) VALUES(?, 4242, 0, 1, 256, 0, 0, 0, ?, ?)",
                                 -1, &st, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(id));
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, path.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    // The statement goes first, since sqlite3_close refuses with SQLITE_BUSY while one is still
    // unfinalized.
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// lstat looks at the link itself, so a link to nowhere counts too, where stat would follow it and
// fail. A missing path gives false.
bool is_link(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Fails once the file "go" is in its working directory (the state folder), so that a test can
// plant something while the agent runs.
const char *const FAILS_ON_GO =
    "[[service]]\nname = \"crasher\"\ncommand = [\"sh\", \"-c\", \"while [ ! -e go ]; do sleep 0.05; "
    "done; echo crasher output; exit 3\"]\nrestart = \"never\"\n";

// Each case runs a fresh agent. A link in place of a folder or the store must keep the agent from
// starting; a link where a log file goes must not, but has to be gone once the entry is written.
// Either way the target outside is examined at the end.
TEST(TrustedPathsTest, APlantedLinkMakesTheAgentWriteNothingOutsideItsFolders) {
    enum kind { FOLDER, MISSING, FILE_THERE };
    struct link_case {
        const char *what, *link; // link: in the state folder ("" for the folder itself)
        kind target;             // what the link leads to, outside
        bool starts, after_start; // planted while the agent runs, before the exit
    } cases[] = {
        {"the state folder", "", FOLDER, false, false},
        {"the log folder", "/logs", FOLDER, false, false},
        {"the store", "/rvagent.db", MISSING, false, false},
        {"a stale log file", "/logs/1_crasher.log", FILE_THERE, true, false},
        {"the next entry's log file", "/logs/1_crasher.log", FILE_THERE, true, true},
        {"the next entry's log file, to nowhere", "/logs/1_crasher.log", MISSING, true, true},
    };
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.what);
        rig::temp_dir dir{"rvagent-links"}, outside{"rvagent-outside"};
        rig::agent_process agent = rig::agent_in(dir.path);
        std::string target = outside.file("target"), link = agent.state + c.link;
        // The link needs its own name free: for the state folder nothing is made beforehand, for
        // /logs just the state folder, and for the store or a log file both folders.
        if (*c.link != '\0') {
            ASSERT_EQ(mkdir(agent.state.c_str(), 0700), 0);
            if (std::string(c.link) != "/logs") {
                ASSERT_EQ(mkdir((agent.state + "/logs").c_str(), 0700), 0);
            }
        }
        if (c.target == FOLDER) {
            ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        }
        if (c.target == FILE_THERE) write_file(target, "not the agent's\n");
        if (!c.after_start) {
            ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        }

        // The service loops until "go" appears, so even with the agent up there is no exit yet,
        // and the link can still be planted ahead of the entry.
        bool up = it::start_agent(dir, FAILS_ON_GO, agent);
        ASSERT_EQ(up, c.starts) << rig::read_text(agent.log);
        if (!c.starts) {
            EXPECT_NE(rig::read_text(agent.log).find(link + ": a symbolic link, not followed"), std::string::npos)
                << "the message names it: " << rig::read_text(agent.log);
        } else {
            if (c.after_start) {
                ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
            }
            write_file(agent.state + "/go", "");
            std::vector<it::log_row> rows;
            ASSERT_TRUE(rig::wait_until([&] { return !(rows = it::page_log(5, 1)).empty(); }));
            EXPECT_EQ(rows[0].path.rfind(agent.state + "/logs/", 0), 0u) << rows[0].path;
            // Must be checked apart from the text: reading the path would follow a link and find
            // the same output in the target.
            EXPECT_FALSE(is_link(rows[0].path));
            EXPECT_NE(rig::read_text(rows[0].path).find("crasher output"), std::string::npos);
            EXPECT_FALSE(is_link(link)) << "a link where a log file goes is removed";
            rig::stop_agent(agent);
        }
        struct stat st;
        if (c.target == FOLDER) {
            // ls -A lists hidden names too but leaves out "." and "..", so empty output means an
            // empty folder.
            EXPECT_EQ(rig::run({"ls", "-A", target}).out, "") << "nothing written into the linked folder";
        } else if (c.target == MISSING) {
            EXPECT_NE(lstat(target.c_str(), &st), 0) << "nothing made where the link leads";
        } else {
            EXPECT_EQ(rig::read_text(target), "not the agent's\n");
        }
    }
}

TEST(TrustedPathsTest, ALogFolderOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
    rig::temp_dir dir{"rvagent-owner"};
    rig::agent_process agent = rig::agent_in(dir.path);
    ASSERT_EQ(mkdir(agent.state.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((agent.state + "/logs").c_str(), 0700), 0);
    ASSERT_EQ(chown((agent.state + "/logs").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(it::start_agent(dir, FAILS_ONCE, agent));
    // The refusal has to name the folder and its owner's uid, so an agent that failed to start for
    // some other reason does not pass.
    EXPECT_NE(rig::read_text(agent.log).find(agent.state + "/logs: owned by uid 65534"), std::string::npos)
        << rig::read_text(agent.log);
}

TEST(TrustedPathsTest, PathsPlantedInTheStoreAreNeitherDeletedNorHandedToTheShell) {
    rig::temp_dir dir{"rvagent-planted"}, outside{"rvagent-outside"};
    rig::agent_process agent;
    ASSERT_TRUE(it::start_agent(dir, "", agent)); // makes the store
    rig::stop_agent(agent);
    // Files of someone else's, named by rows planted in the store: one by any name, one by the
    // name of the entry's own log file but in another folder, and one through "..".
    const std::string secret = "secret of someone else\n";
    std::string any = outside.file("shadow"), same_name = outside.file("5_planted-b.log");
    std::string dotdot = agent.state + "/logs/../../" + outside.path.substr(5) + "/victim";
    for (const std::string &f : {any, same_name, outside.file("victim")}) write_file(f, secret);
    plant(agent.state + "/rvagent.db", 4, "planted-a", any);
    // Entry 5 named planted-b has the log file name 5_planted-b.log, so this row differs from the
    // agent's own path in the folder alone; a check of the last path part would accept it.
    plant(agent.state + "/rvagent.db", 5, "planted-b", same_name);
    plant(agent.state + "/rvagent.db", 6, "planted-c", dotdot);

    ASSERT_TRUE(it::start_agent(dir, "", agent)) << rig::read_text(agent.log);
    std::vector<it::log_row> rows = it::page_log(5, 1);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].path, "") << "not a path the agent made";
    EXPECT_EQ(rows[1].path, agent.state + "/logs/5_planted-b.log") << "only the entry's own file";
    EXPECT_EQ(rows[2].path, "");
    if (!rig::rvsh_path().empty() && !rig::runview_library().empty()) {
        rig::result sh = rig::run({rig::rvsh_path(), "--library", rig::runview_library(), "--socket",
                                   agent.socket, "-c", "show processes log details"});
        // The word "secret" is in the text of the planted files and in none of the planted names
        // or paths, so finding it in the output would mean the shell had read one of them.
        EXPECT_EQ(sh.out.find("secret"), std::string::npos) << sh.out;
    }
    rig::stop_agent(agent);

    // Trimming to one entry after an exit, then a clear: nothing outside is deleted.
    ASSERT_TRUE(it::start_agent(dir, "[agent]\nmax_exit_log = 1\n" + it::admin_group_line() + FAILS_ONCE, agent));
    ASSERT_TRUE(rig::wait_until([&] {
        // The three planted rows are in the log until the crasher's exit brings on the trimming.
        // With one entry kept, the new one must be the survivor, so the planted rows have been
        // through a deletion before the clear below.
        rows = it::page_log(5, 1);
        return rows.size() == 1 && rows[0].text.find("crasher") != std::string::npos;
    }));
    ASSERT_EQ(clear_all(), 0);
    EXPECT_TRUE(it::page_log(5, 1).empty());
    for (const std::string &f : {any, same_name, outside.file("victim")}) {
        EXPECT_EQ(rig::read_text(f), secret) << f;
    }
    rig::stop_agent(agent);
}

TEST(TrustedPathsTest, APathIsHandedToTheShellOnlyWhileItLeadsToTheEntrysFile) {
    rig::temp_dir dir{"rvagent-swap"}, outside{"rvagent-outside"};
    rig::agent_process agent;
    ASSERT_TRUE(it::start_agent(dir, "[agent]\n" + it::admin_group_line() + FAILS_ONCE, agent));
    std::vector<it::log_row> rows;
    ASSERT_TRUE(rig::wait_until([&] { return !(rows = it::page_log(5, 1)).empty(); }));
    const std::string file = rows[0].path, name = file.substr(file.rfind('/') + 1);
    ASSERT_EQ(file, agent.state + "/logs/" + name);
    // Has the same name as the entry's file, so that once the log folder becomes a link to this
    // one, the entry's path leads to an existing file.
    write_file(outside.file(name), "secret of someone else\n");

    // The entry's file made a link elsewhere, then the whole folder.
    ASSERT_EQ(rename(file.c_str(), (file + ".kept").c_str()), 0);
    ASSERT_EQ(symlink(outside.file(name).c_str(), file.c_str()), 0);
    EXPECT_EQ(it::page_log(5, 1).at(0).path, "") << "a link is not handed out";
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(rename((file + ".kept").c_str(), file.c_str()), 0);
    EXPECT_EQ(it::page_log(5, 1).at(0).path, file);

    std::string logs = agent.state + "/logs";
    ASSERT_EQ(rename(logs.c_str(), (logs + ".moved").c_str()), 0);
    ASSERT_EQ(symlink(outside.path.c_str(), logs.c_str()), 0);
    // The last path part is now a regular file of the right name, so looking at that part alone
    // would find nothing amiss; the link is the folder above it.
    EXPECT_EQ(it::page_log(5, 1).at(0).path, "") << "the folder's path leads elsewhere";
    // The clear is asked for while the path still leads outside. It has to delete from the renamed
    // folder, which shows that the deletion goes by the folder the agent made and not by its path.
    ASSERT_EQ(clear_all(), 0);
    EXPECT_EQ(rig::read_text(outside.file(name)), "secret of someone else\n");
    EXPECT_EQ(rig::read_text(logs + ".moved/" + name), "") << "removed from the agent's own folder";
    rig::stop_agent(agent);
}

// The mask keeps the setuid, setgid and sticky bits along with the permissions, so an extra one
// fails the comparison. The struct starts zeroed, so a path that can't be examined gives mode 0,
// which matches none of the expected modes.
mode_t mode_of(const std::string &path, gid_t *gid = nullptr) {
    struct stat st {};
    lstat(path.c_str(), &st);
    if (gid != nullptr) *gid = st.st_gid;
    return st.st_mode & 07777;
}

TEST(TrustedPathsTest, ServiceOutputIsKeptToRootAndTheAdminGroup) {
    // Root may give any group: one that is not its own; another user its own.
    gid_t admin = geteuid() == 0 ? 65534 : getegid();
    // The configuration takes the group by name, so a gid with no entry in the group database
    // leaves nothing to write there and the admin case is passed over.
    group *g = getgrgid(admin);
    struct mode_case {
        bool admin;
        mode_t folder, file;
    } cases[] = {{false, 0700, 0600}, {true, 0750, 0640}};
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.admin ? "with an admin group" : "without");
        if (c.admin && g == nullptr) {
            std::printf("skipped: no group %u here\n", static_cast<unsigned>(admin));
            continue;
        }
        rig::temp_dir dir{"rvagent-modes"};
        rig::agent_process agent = rig::agent_in(dir.path);
        // A log folder an older agent left open to all is closed again.
        ASSERT_EQ(mkdir(agent.state.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((agent.state + "/logs").c_str(), 0777), 0);
        // The mode given to mkdir is cut by the umask, 022 for example making 0777 into 0755, so
        // chmod sets the full mode.
        chmod((agent.state + "/logs").c_str(), 0777);
        std::string config = c.admin ? std::string("[agent]\nadmin_group = \"") + g->gr_name + "\"\n" : "";
        ASSERT_TRUE(it::start_agent(dir, config + FAILS_ONCE, agent)) << rig::read_text(agent.log);
        std::vector<it::log_row> rows;
        ASSERT_TRUE(rig::wait_until([&] { return !(rows = it::page_log(5, 1)).empty(); }));
        gid_t folder_gid, file_gid;
        EXPECT_EQ(mode_of(agent.state + "/logs", &folder_gid), c.folder);
        EXPECT_EQ(mode_of(rows[0].path, &file_gid), c.file);
        if (c.admin) {
            EXPECT_EQ(folder_gid, admin);
            EXPECT_EQ(file_gid, admin);
        }
        EXPECT_EQ(mode_of(agent.state + "/rvagent.db"), 0600u);
        rig::stop_agent(agent);
    }
}

} // namespace
