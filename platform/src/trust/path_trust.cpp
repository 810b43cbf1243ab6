// The ownership and mode checks of sockets and folders, shared by the client and the agent.
#include <runview/path_trust.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include <unistd.h>

namespace rvw {
namespace {

// The mask drops the file type bits and keeps setuid, setgid and sticky with the permissions, so a
// folder's 041777 reads "1777".
std::string mode_text(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// An empty result means trusted. Otherwise it is a phrase without a subject, which the callers put
// after the path.
std::string owner_distrust(uid_t owner, trustee who) {
    if (owner == 0 || owner == who.uid) return "";
    return "is owned by uid " + std::to_string(owner) + ", neither root nor you (uid " +
           std::to_string(who.uid) + ")";
}

// The folders from "/" down to path (absolute), each once: "/", "/tmp", "/tmp/x".
std::vector<std::string> prefixes(const std::string &path) {
    // For "/tmp//x/" this gives "/", "/tmp" and "/tmp/x": runs of slashes are skipped, and a
    // trailing slash leaves end equal to i, which adds nothing.
    std::vector<std::string> out{"/"};
    std::string at;
    for (size_t i = 0; i < path.size();) {
        while (i < path.size() && path[i] == '/') ++i;
        size_t end = path.find('/', i);
        if (end == std::string::npos) end = path.size();
        if (end > i) {
            at += "/" + path.substr(i, end - i);
            out.push_back(at);
        }
        i = end;
    }
    return out;
}

// A symbolic link at path (none is fine) must be root's or who's: anybody else could point it
// elsewhere at any time, whatever it points at now. False with the reason in err.
bool link_trusted(const std::string &path, trustee who, std::string &err) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true; // stat says why
    std::string why = owner_distrust(st.st_uid, who);
    if (why.empty()) return true;
    err = path + " is a symbolic link that " + why;
    errno = EACCES;
    return false;
}

// Checks every folder on the way to dir: with stat as named (each link followed, and each link
// itself trusted), with lstat on a resolved path (where there are none).
bool walk(const std::string &dir, trustee who, bool sticky_ok, bool follow, std::string &err) {
    std::vector<std::string> folders = prefixes(dir);
    for (size_t i = 0; i < folders.size(); ++i) {
        const std::string &p = folders[i];
        struct stat st;
        if (follow && !link_trusted(p, who, err)) return false;
        if ((follow ? stat(p.c_str(), &st) : lstat(p.c_str(), &st)) != 0) {
            int e = errno;
            err = p + ": " + std::strerror(e);
            errno = e;
            return false;
        }
        bool leaf = i + 1 == folders.size();
        std::string why = S_ISDIR(st.st_mode) ? folder_distrust(st, who, leaf ? sticky_ok : true)
                                              : std::string("is not a folder");
        if (!why.empty()) {
            err = p + " " + why;
            errno = EACCES;
            return false;
        }
    }
    return true;
}

std::string resolved(const std::string &path) {
    // Given a null buffer, realpath allocates the result with malloc, hence the free deleter.
    // Failure comes back as an empty string, and callers take the cause from errno.
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    return real != nullptr ? std::string(real.get()) : std::string();
}

// "/run/a.sock" gives "/run", "/a.sock" gives "/", and a bare name gives ".".
std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

trustee this_process() { return trustee{geteuid(), getegid()}; }

// Works on the text alone: links, "." and ".." stay as written, and resolved() deals with them
// later.
std::string absolute_path(const std::string &path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    std::string base = cwd;
    return (base == "/" ? base : base + "/") + path;
}

// Group write is accepted when the group is who's own gid: mode 0775 with gid 50 is refused for
// gid 100. An accepted sticky bit excuses both kinds of write access, but never a foreign owner.
std::string folder_distrust(const struct stat &st, trustee who, bool sticky_ok) {
    std::string why = owner_distrust(st.st_uid, who);
    if (!why.empty()) return why;
    bool sticky = sticky_ok && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & S_IWOTH) != 0 && !sticky)
        return "may be written by others (mode " + mode_text(st.st_mode) + ")";
    if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != who.gid && !sticky)
        return "may be written by group " + std::to_string(st.st_gid) + " (mode " +
               mode_text(st.st_mode) + ")";
    return "";
}

std::string socket_distrust(const struct stat &st, trustee who) {
    if (!S_ISSOCK(st.st_mode)) return "is not a socket";
    return owner_distrust(st.st_uid, who);
}

// Ownership of the socket file doesn't show which process serves it, so connect_agent also passes
// the connected peer's uid through here.
std::string peer_distrust(uid_t peer_uid, trustee who) {
    if (peer_uid == 0 || peer_uid == who.uid) return "";
    return "is served by uid " + std::to_string(peer_uid) + ", neither root nor you (uid " +
           std::to_string(who.uid) + ")";
}

// Two passes, since the named path hides the folders above a link's target: first the path as
// given, then the resolved one, unless both are the same text.
bool folder_trusted(const std::string &dir, trustee who, bool sticky_ok, std::string &err) {
    std::string named = absolute_path(dir);
    if (!walk(named, who, sticky_ok, true, err)) return false;
    std::string real = resolved(named);
    if (real.empty()) {
        int e = errno;
        err = named + ": " + std::strerror(e);
        errno = e;
        return false;
    }
    return real == named || walk(real, who, sticky_ok, false, err);
}

socket_check check_socket_path(const std::string &path, trustee who, std::string &err) {
    std::string named = absolute_path(path);
    struct stat st;
    if (stat(named.c_str(), &st) != 0) {
        if (errno == ENOENT) return SOCKET_MISSING;
        err = named + ": " + std::strerror(errno);
        return SOCKET_REFUSED;
    }
    // The folder that holds the name, and the one that holds the socket when the name is a link.
    // A sticky folder (/tmp) is fine: nobody else may remove or replace what is not theirs.
    if (!folder_trusted(folder_of(named), who, true, err) || !link_trusted(named, who, err)) return SOCKET_REFUSED;
    std::string real = resolved(named);
    if (real.empty()) {
        err = named + ": " + std::strerror(errno);
        return SOCKET_REFUSED;
    }
    if (folder_of(real) != folder_of(named) && !folder_trusted(folder_of(real), who, true, err))
        return SOCKET_REFUSED;
    std::string why = socket_distrust(st, who);
    if (!why.empty()) {
        err = named + " " + why;
        return SOCKET_REFUSED;
    }
    return SOCKET_TRUSTED;
}

} // namespace rvw
