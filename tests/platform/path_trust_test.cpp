// Whom sockets and folders are trusted to: the verdicts on what stat says, for any owner and
// mode (no root needed), and the checks on real folders, sockets and links.
#include <runview/path_trust.h>

#include "rig.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Fixed ids, so the verdicts do not depend on who runs the test.
constexpr rvw::trustee ME{1003, 1003};

// Fills in owner, group and mode and leaves the rest zero. The mode must include the file type,
// since socket_distrust tells a socket from a plain file by it.
struct stat stat_of(uid_t uid, gid_t gid, mode_t mode) {
    struct stat st {};
    st.st_uid = uid;
    st.st_gid = gid;
    st.st_mode = mode;
    return st;
}

// The owner must be root or the trustee. Group write passes when the group is the trustee's own
// (1003 with 0770) and is refused for another (group 50 with 0775). Write by others passes only
// with the sticky bit set and sticky_ok given. The owner counts first: uid 1004 with 01777 is
// refused for its owner even where sticky is accepted.
TEST(PathTrustTest, FoldersOfRootOrTheUserThatNobodyElseMayWrite) {
    struct folder_case {
        const char *what;
        struct stat st;
        bool sticky_ok;
        const char *why; // "" when trusted
    } cases[] = {
        {"root's, 0755", stat_of(0, 0, S_IFDIR | 0755), false, ""},
        {"the user's, 0700", stat_of(1003, 1003, S_IFDIR | 0700), false, ""},
        {"the user's, its own group may write", stat_of(1003, 1003, S_IFDIR | 0770), false, ""},
        {"another user's", stat_of(1004, 1004, S_IFDIR | 0700), false, "is owned by uid 1004, neither root nor you (uid 1003)"},
        {"another user's, sticky", stat_of(1004, 1004, S_IFDIR | 01777), true, "is owned by uid 1004"},
        {"the user's, others may write", stat_of(1003, 1003, S_IFDIR | 0777), false, "may be written by others (mode 0777)"},
        {"root's, another group may write", stat_of(0, 50, S_IFDIR | 0775), false, "may be written by group 50 (mode 0775)"},
        {"/tmp where sticky is fine", stat_of(0, 0, S_IFDIR | 01777), true, ""},
        {"/tmp where it is not", stat_of(0, 0, S_IFDIR | 01777), false, "may be written by others (mode 1777)"},
        {"open to all, not sticky", stat_of(0, 0, S_IFDIR | 0777), true, "may be written by others (mode 0777)"},
    };
    for (const folder_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string why = rvw::folder_distrust(c.st, ME, c.sticky_ok);
        // Every string contains the empty one, so a search would pass for any answer; a trusted
        // folder is compared for equality instead. The other cases may name just the start of the
        // reason.
        if (c.why[0] == '\0') {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

// For a socket the type and the owner decide: root's with mode 0666 passes, while a plain file of
// root's does not. A peer is judged by its uid alone.
TEST(PathTrustTest, SocketsAndTheirPeers) {
    EXPECT_EQ(rvw::socket_distrust(stat_of(0, 0, S_IFSOCK | 0666), ME), "") << "anybody may connect to root's";
    EXPECT_EQ(rvw::socket_distrust(stat_of(1003, 1003, S_IFSOCK | 0600), ME), "");
    EXPECT_EQ(rvw::socket_distrust(stat_of(1004, 1004, S_IFSOCK | 0600), ME),
              "is owned by uid 1004, neither root nor you (uid 1003)");
    EXPECT_EQ(rvw::socket_distrust(stat_of(0, 0, S_IFREG | 0600), ME), "is not a socket");
    EXPECT_EQ(rvw::peer_distrust(0, ME), "");
    EXPECT_EQ(rvw::peer_distrust(1003, ME), "");
    EXPECT_EQ(rvw::peer_distrust(1004, ME), "is served by uid 1004, neither root nor you (uid 1003)");
    EXPECT_NE(rvw::peer_distrust(1003, rvw::trustee{0, 0}), "") << "root trusts only root";
}

// Real folders of this process's user (root or not): modes it can set itself.
class PathTrustFiles : public ::testing::Test {
  protected:
    // Sets the top folder's mode outright, so a refusal comes from the folders a test makes below
    // it.
    void SetUp() override { chmod(dir.path.c_str(), 0700); }
    // mkdir's mode is narrowed by the umask, so chmod sets the wanted bits, the sticky one among
    // them. A nested name such as "open/inner" needs its parent made first.
    std::string mkdir_mode(const std::string &name, mode_t mode) {
        std::string p = dir.file(name);
        EXPECT_EQ(mkdir(p.c_str(), 0700), 0) << p;
        chmod(p.c_str(), mode);
        return p;
    }
    // A listening socket at path; its fd.
    int listen_at(const std::string &path) {
        // The address starts zeroed and at most its size less one is copied, so the path always
        // ends in a NUL. The descriptor stays open until TearDown, which closes it.
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << path;
        listen(fd, 1);
        fds.push_back(fd);
        return fd;
    }
    void TearDown() override {
        for (int fd : fds) close(fd);
    }
    rig::temp_dir dir{"rv-trust"};
    std::vector<int> fds;
    rvw::trustee me = rvw::this_process();
};

// Each folder above the one asked about is judged too: "open/inner" is 0700 itself but is refused
// because of "open". A sticky parent is accepted even when sticky_ok is false; that flag matters
// for the folder itself, which is why "sticky/inner" passes and "sticky" does not.
TEST_F(PathTrustFiles, FolderChainsAsNamedAndAsResolved) {
    std::string open_to_all = mkdir_mode("open", 0777);
    std::string sticky = mkdir_mode("sticky", 01777);
    mkdir_mode("open/inner", 0700);
    mkdir_mode("sticky/inner", 0700);
    // The link lies in a private folder and leads to an open one. Judging the path only as it is
    // named would let it through.
    ASSERT_EQ(symlink(open_to_all.c_str(), dir.file("link").c_str()), 0);
    struct chain_case {
        std::string dir;
        bool sticky_ok;
        bool trusted;
        std::string why;
        int err;
    } cases[] = {
        {dir.path, false, true, "", 0},
        {open_to_all, false, false, open_to_all + " may be written by others (mode 0777)", EACCES},
        {open_to_all + "/inner", false, false, open_to_all + " may be written by others", EACCES},
        {sticky + "/inner", false, true, "", 0},
        {sticky, true, true, "", 0},
        {sticky, false, false, sticky + " may be written by others (mode 1777)", EACCES},
        {dir.file("link"), false, false, "may be written by others", EACCES},
        {dir.file("missing/x"), false, false, dir.file("missing") + ": No such file or directory", ENOENT},
    };
    for (const chain_case &c : cases) {
        SCOPED_TRACE(c.dir);
        std::string err;
        errno = 0;
        EXPECT_EQ(rvw::folder_trusted(c.dir, me, c.sticky_ok, err), c.trusted) << err;
        // The reason and errno are compared only for refusals: EACCES for a folder that is not
        // trusted, ENOENT for one that is not there.
        if (!c.trusted) {
            EXPECT_NE(err.find(c.why), std::string::npos) << err;
            EXPECT_EQ(errno, c.err);
        }
    }
}

// A missing socket, or a missing folder on the way to it, has its own verdict apart from a
// refusal, so a caller can tell that no agent runs from one it must not talk to. A socket directly
// in a sticky folder is accepted, and a link is judged by the folder it leads to.
TEST_F(PathTrustFiles, SocketPaths) {
    std::string open_to_all = mkdir_mode("open", 0777);
    std::string sticky = mkdir_mode("sticky", 01777);
    listen_at(dir.file("agent.sock"));
    listen_at(open_to_all + "/agent.sock");
    listen_at(sticky + "/agent.sock");
    rig::temp_dir file_dir("rv-trust");
    chmod(file_dir.path.c_str(), 0700);
    { FILE *f = fopen(file_dir.file("plain").c_str(), "w"); fclose(f); }
    ASSERT_EQ(symlink((open_to_all + "/agent.sock").c_str(), dir.file("link.sock").c_str()), 0);
    struct socket_case {
        std::string path;
        rvw::socket_check verdict;
        std::string why;
    } cases[] = {
        {dir.file("agent.sock"), rvw::SOCKET_TRUSTED, ""},
        {dir.file("none.sock"), rvw::SOCKET_MISSING, ""},
        {dir.file("nowhere/agent.sock"), rvw::SOCKET_MISSING, ""},
        {open_to_all + "/agent.sock", rvw::SOCKET_REFUSED, open_to_all + " may be written by others"},
        {sticky + "/agent.sock", rvw::SOCKET_TRUSTED, ""},
        {dir.file("link.sock"), rvw::SOCKET_REFUSED, open_to_all + " may be written by others"},
        {file_dir.file("plain"), rvw::SOCKET_REFUSED, "plain is not a socket"},
    };
    for (const socket_case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string err;
        EXPECT_EQ(rvw::check_socket_path(c.path, me, err), c.verdict) << err;
        // Trusted and missing sockets have no reason in the table, so only refusals are searched
        // for one.
        if (!c.why.empty()) {
            EXPECT_NE(err.find(c.why), std::string::npos) << err;
        }
    }
}

// Giving a folder away needs root, so past the skip this process is uid 0, which is the uid the
// expected message names. The same folder is then accepted for a trustee with its owner's uid.
TEST_F(PathTrustFiles, AFolderOfAnotherUserIsRefusedForRealToo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    std::string theirs = mkdir_mode("theirs", 0755);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    std::string err;
    EXPECT_FALSE(rvw::folder_trusted(theirs, me, false, err));
    EXPECT_EQ(err, theirs + " is owned by uid 65534, neither root nor you (uid 0)");
    EXPECT_TRUE(rvw::folder_trusted(theirs, rvw::trustee{65534, 65534}, false, err)) << "but its owner trusts it";
}

} // namespace
