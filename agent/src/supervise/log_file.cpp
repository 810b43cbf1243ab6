// The log folder and the log file of each exit-log entry: where they are, who may read them,
// what a file says, and which paths the agent trusts.
#include "exit_log.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>

namespace rva {
namespace {

// The group may list and read but not write; others get nothing.
constexpr mode_t FOLDER_MODE_GROUP = 0750, FOLDER_MODE_OWN = 0700;
constexpr mode_t FILE_MODE_GROUP = 0640, FILE_MODE_OWN = 0600;

// Written in the machine's local time, with the zone's abbreviation after it.
std::string time_text(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    tm parts{};
    char text[64];
    localtime_r(&tt, &parts);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &parts);
    return text;
}

// '/' is not among them, so a service name cannot lead a file name out of the folder. The ranges
// are spelled out, so the locale has no say.
bool safe_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

// The file name part of a service name: letters, digits, '-', '.', and '_' for the rest.
std::string file_safe(const std::string &name) {
    // "a b" and "a/b" both become "a_b"; the id in front keeps the file names of such entries
    // apart.
    std::string out = name;
    for (char &c : out) {
        if (!safe_char(c)) c = '_';
    }
    return out;
}

// The id of a name log_file_name could have made; false for any other name.
bool log_file_id(const char *name, uint64_t &id) {
    size_t n = std::strlen(name);
    // The shortest possible name is "1_.log", six characters: one digit, the underscore and the
    // suffix.
    if (n < 6 || std::strcmp(name + n - 4, ".log") != 0) return false;
    if (!entry_id_from_text(name, n, id)) return false;
    char prefix[24];
    int len = std::snprintf(prefix, sizeof prefix, "%llx_", static_cast<unsigned long long>(id));
    // The id is printed again and compared, so another spelling of the same number is refused:
    // "001F_web.log" parses to 31, but the agent would have written "1f_".
    if (std::strncmp(name, prefix, static_cast<size_t>(len)) != 0) return false; // not as made
    for (const char *p = name + len; p < name + n - 4; ++p) {
        if (!safe_char(*p) && *p != '_') return false;
    }
    return true;
}

// Gives the open folder or file the admin group and its mode; false when the group cannot be
// given (then it gets the owner-only mode).
bool set_group_and_mode(int fd, bool want_group, gid_t group, mode_t with_group, mode_t own,
                        bool &has_group) {
    // The group comes first: setting the wider mode before it would open the file to whatever
    // group it had until then. A refused group is not an error in itself; it shows in has_group,
    // and the result tells only whether the mode was set.
    has_group = want_group && fchown(fd, static_cast<uid_t>(-1), group) == 0;
    return fchmod(fd, has_group ? with_group : own) == 0;
}

// Why the folder at path could not be opened, for the operator.
std::string open_failure(const std::string &path, int error) {
    struct stat st;
    // Opening a link with O_NOFOLLOW and O_DIRECTORY may fail with either error, so lstat decides
    // which message fits. The error comes in as a parameter because lstat can change errno.
    if ((error == ELOOP || error == ENOTDIR) && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return ": a symbolic link, not followed";
    }
    if (error == ENOTDIR) return ": not a folder";
    return std::string(": ") + std::strerror(error);
}

// Goes on after short writes and interruptions until the whole text is out; an empty text succeeds
// without a write.
bool write_all(int fd, const std::string &text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool open_log_folder(const std::string &state_dir, bool has_admin_gid, gid_t admin_gid,
                     log_folder &out, std::string &err) {
    // Releases a folder opened earlier and resets out, so after a failure its fd is -1, which the
    // other functions take as no folder.
    close_log_folder(out);
    int state_fd = open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (state_fd < 0) {
        err = state_dir + open_failure(state_dir, errno);
        return false;
    }
    std::string path = state_dir + "/logs";
    // Made with the owner-only mode; the group is let in only after the checks below. EEXIST says
    // nothing about what is there, so the openat that follows must still refuse a link or a plain
    // file.
    if (mkdirat(state_fd, "logs", FOLDER_MODE_OWN) != 0 && errno != EEXIST) {
        err = path + ": " + std::strerror(errno);
        close(state_fd);
        return false;
    }
    int fd = openat(state_fd, "logs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Kept before close, which may overwrite errno.
    int open_errno = errno;
    close(state_fd);
    if (fd < 0) {
        err = path + open_failure(path, open_errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        err = path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    // Comes before any change of group or mode, so a folder of another user is left as it was.
    if (st.st_uid != geteuid()) {
        err = path + ": owned by uid " + std::to_string(st.st_uid) + ", not by the agent's uid " +
              std::to_string(geteuid());
        close(fd);
        return false;
    }
    bool has_group = false;
    if (!set_group_and_mode(fd, has_admin_gid, admin_gid, FOLDER_MODE_GROUP, FOLDER_MODE_OWN,
                            has_group)) {
        err = path + ": cannot set its mode: " + std::strerror(errno);
        close(fd);
        return false;
    }
    out.path = path;
    out.fd = fd;
    // Device and inode identify the folder itself, so log_path_for_reply can later tell whether
    // the path still leads to it.
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.has_group = has_group;
    out.group = admin_gid;
    return true;
}

void close_log_folder(log_folder &f) {
    if (f.fd >= 0) close(f.fd);
    // The reset puts fd back to -1, so a second call closes nothing.
    f = log_folder{};
}

std::string log_file_name(const exit_entry &e) {
    char id[24];
    std::snprintf(id, sizeof id, "%llx_", static_cast<unsigned long long>(e.id));
    return id + file_safe(e.name) + ".log";
}

std::string log_file_path(const std::string &log_dir, const exit_entry &e) {
    return log_dir + "/" + log_file_name(e);
}

// Only the last component of stored is compared, and the result is built from the current folder.
// For id 31 and service "web", a stored "/old/logs/1f_web.log" gives "1f_web.log" in f.path, while
// "/old/logs/2_web.log" gives "".
std::string trusted_log_path(const log_folder &f, const exit_entry &e, const std::string &stored) {
    if (f.fd < 0) return "";
    std::string name = log_file_name(e);
    size_t slash = stored.rfind('/');
    if (slash == std::string::npos || stored.compare(slash + 1, std::string::npos, name) != 0) return "";
    return log_file_path(f.path, e);
}

std::string log_path_for_reply(const log_folder &f, const exit_entry &e) {
    if (f.fd < 0 || e.path.empty()) return "";
    std::string name = log_file_name(e);
    if (e.path != log_file_path(f.path, e)) return "";
    // The shell opens the path by its name: it must still lead to this folder, and to a file.
    struct stat st;
    // stat goes by the path as the shell would, so a folder that was moved or replaced shows as
    // another device or inode.
    if (stat(f.path.c_str(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) return "";
    // Looked up through fd without following a link. Only something present that is not a regular
    // file is refused here; a failed lookup still returns the path.
    if (fstatat(f.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) return "";
    return e.path;
}

void remove_log_file(const log_folder &f, const exit_entry &e) {
    // The path must be exactly the one the entry's id and name produce; the removal itself goes
    // through fd and the bare name.
    if (f.fd < 0 || e.path.empty() || e.path != log_file_path(f.path, e)) return;
    unlinkat(f.fd, log_file_name(e).c_str(), 0);
}

void remove_orphan_log_files(const log_folder &f, const std::vector<exit_entry> &kept,
                             uint64_t *max_id) {
    if (f.fd < 0) return;
    // A separate descriptor, because fdopendir takes it over and closedir closes it; f.fd stays
    // open, with its own read position.
    int fd = openat(f.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0) close(fd);
        return;
    }
    std::unordered_set<std::string> names;
    // Kept files are recognised by the name their entry would give them, not by the stored path.
    for (const exit_entry &e : kept) names.insert(log_file_name(e));
    std::vector<std::string> orphans;
    while (dirent *d = readdir(dir)) {
        uint64_t id;
        if (!log_file_id(d->d_name, id)) continue;
        // Raised for kept files and orphans alike, before any removal, so even an id whose file is
        // about to go is not handed out again.
        if (max_id != nullptr && id > *max_id) *max_id = id;
        if (names.count(d->d_name) == 0) orphans.emplace_back(d->d_name);
    }
    closedir(dir);
    // Removal waits until the listing is finished, so that it does not change the folder while it
    // is being read. A folder with a matching name is left alone; a link is removed itself, not
    // its target.
    for (const std::string &name : orphans) {
        struct stat st;
        if (fstatat(f.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
            unlinkat(f.fd, name.c_str(), 0);
        }
    }
}

std::string wait_status_text(int status) {
    // On Linux, status 256 gives "Exit status: 1", and 139 (signal 11 plus the core bit 128) gives
    // "Killed by signal 11 (Segmentation fault)".
    char text[128];
    if (WIFEXITED(status)) {
        std::snprintf(text, sizeof text, "Exit status: %d", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        std::snprintf(text, sizeof text, "Killed by signal %d (%s)", WTERMSIG(status),
                      sigdescr_np(WTERMSIG(status)) != nullptr ? sigdescr_np(WTERMSIG(status)) : "unknown");
    } else {
        std::snprintf(text, sizeof text, "Ended with wait status 0x%x", static_cast<unsigned>(status));
    }
    return text;
}

bool write_log_file(const log_folder &f, const exit_entry &e, const run_details &run) {
    if (f.fd < 0) return false;
    std::string name = log_file_name(e);
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(f.fd, name.c_str(), flags, FILE_MODE_OWN);
    // One retry only: if the name is taken again between the removal and the second open, the
    // entry goes without a file.
    if (fd < 0 && errno == EEXIST && unlinkat(f.fd, name.c_str(), 0) == 0) {
        fd = openat(f.fd, name.c_str(), flags, FILE_MODE_OWN);
    }
    if (fd < 0) return false;
    bool has_group = false;
    // The result can be ignored: the file was created with at most 0600, so a mode that could not
    // be set leaves it closed to the group.
    set_group_and_mode(fd, f.has_group, f.group, FILE_MODE_GROUP, FILE_MODE_OWN, has_group);
    std::string text;
    text += "Service: " + e.name + "\n";
    text += "PID: " + std::to_string(e.pid) + "\n";
    text += "VDC: " + std::to_string(e.vdc) + "\n";
    text += "Start count: " + std::to_string(run.start_count) + "\n";
    text += "Started: " + time_text(run.started_at) + "\n";
    if (!run.start_error.empty()) text += "Start failed: " + run.start_error + "\n";
    text += "Exited: " + time_text(e.time) + "\n";
    text += wait_status_text(e.wait_status) + "\n";
    text += std::string("Core dumped: ") + (e.core ? "yes" : "no") + "\n";
    if (e.core) text += "Core file: " + (e.core_path.empty() ? "none, " + e.core_note : e.core_path) + "\n";
    text += std::string("Stack: ") + (e.stack ? "yes" : "no") + "\n";
    // The size is that of the tail itself; a newline added below to end the text is not counted.
    text += "Last output (" + std::to_string(run.tail.size()) + " bytes):\n";
    text += run.tail;
    if (!run.tail.empty() && run.tail.back() != '\n') text += "\n";
    bool ok = write_all(fd, text);
    // close stands first so that it runs even after a failed write, and its own failure also
    // counts, as it may report a write that went wrong late.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        // No file half written (a full disk leaves it empty): the entry stands without one.
        int error = errno;
        unlinkat(f.fd, name.c_str(), 0);
        // unlinkat may have changed errno, and the caller can still learn from it why the file was
        // not written.
        errno = error;
    }
    return ok;
}

} // namespace rva
