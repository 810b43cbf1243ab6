// Local users for the tests that run clients as someone else than root.
#include "rig.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace rig {
namespace {

bool look_up(const std::string &name, user &out) {
    // The record belongs to the C library and a later lookup may overwrite it, so its values are
    // copied out.
    passwd *pw = getpwnam(name.c_str());
    if (pw == nullptr) return false;
    out.name = name;
    out.uid = pw->pw_uid;
    out.gid = pw->pw_gid;
    return true;
}

} // namespace

bool test_user(const std::string &name, user &out, std::string &why) {
    if (look_up(name, out)) return true;
    if (geteuid() != 0) {
        why = "needs the user " + name + " (root makes it with useradd)";
        return false;
    }
    result r = run({"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name});
    // The second lookup decides, not useradd's status, so a user that another process made
    // meanwhile also counts.
    if (!look_up(name, out)) {
        why = "cannot make the user " + name + ": " + r.err;
        return false;
    }
    return true;
}

pid_t fork_as(const user &u, const std::function<int()> &fn) {
    pid_t parent = getpid();
    pid_t c = fork();
    if (c != 0) return c;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // The order matters: after setuid the child would no longer have the right to change its
    // groups.
    if (setgroups(0, nullptr) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(126);
    _exit(fn());
}

result run_as(const user &u, const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    // env takes its options before any assignment, so the unsets go in first: {"A=1", "-B"}
    // becomes env -u B A=1, followed by argv.
    std::vector<std::string> full = {"runuser", "-u", u.name, "--", "env"};
    for (const std::string &e : env) {
        if (!e.empty() && e[0] == '-') full.insert(full.end(), {"-u", e.substr(1)});
    }
    for (const std::string &e : env) {
        if (!e.empty() && e[0] != '-') full.push_back(e);
    }
    full.insert(full.end(), argv.begin(), argv.end());
    return run(full);
}

} // namespace rig
