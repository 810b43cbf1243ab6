// Whom the platform's client and the agent trust with a socket or a folder: root, or the user
// itself. Anybody else who could replace a socket could answer as the agent, and anybody else
// who could change a folder could redirect what the agent writes there. Not part of the
// library's ABI.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace rvw {

// Who is asking: its effective uid and primary gid.
struct trustee {
    uid_t uid;
    gid_t gid;
};
trustee this_process();

// The verdicts on what stat said, for who: "" when trusted, else why not, as a phrase that
// follows the path ("is owned by uid 1003, neither root nor you").
// A folder: owned by root or who, writable by nobody else: not by others, not by a group other
// than who's own, unless sticky_ok and the sticky bit keeps others from replacing what is not
// theirs (as in /tmp).
std::string folder_distrust(const struct stat &st, trustee who, bool sticky_ok);
// A socket file: a socket owned by root or who (its mode says who may connect, not who serves).
std::string socket_distrust(const struct stat &st, trustee who);
// The process serving a socket, by its SO_PEERCRED uid: root or who.
std::string peer_distrust(uid_t peer_uid, trustee who);

// The folder dir and every folder above it, both as named (so that no symbolic link on the way
// can be changed by anybody else: each link is root's or who's) and as resolved. Folders above dir may be sticky and
// writable by all (/tmp); dir itself only when sticky_ok. False with the reason in err
// ("/tmp/runview-1003 may be written by others (mode 0777)"); errno is ENOENT when a folder is
// missing, EACCES when one is not trusted.
bool folder_trusted(const std::string &dir, trustee who, bool sticky_ok, std::string &err);

// The socket file at path and its folder, as named and as resolved (a link as the socket too).
enum socket_check {
    SOCKET_TRUSTED,
    SOCKET_MISSING, // no file there (or no folder): no agent at all
    SOCKET_REFUSED, // something there that is not to be trusted; err says why
};
socket_check check_socket_path(const std::string &path, trustee who, std::string &err);

// path made absolute against the working directory, without resolving links.
std::string absolute_path(const std::string &path);

} // namespace rvw
