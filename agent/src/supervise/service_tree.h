// What is left of a service's process tree when its keeper dies first (killed by hand, say):
// the keeper can no longer end it, so the agent does. Where the agent's cgroup (v2) is
// delegated to it, each start of a service runs in a cgroup of its own, which the agent kills
// whole once the keeper is gone, setsid'd children and all. Otherwise, and for whatever left the
// tree anyway, the agent is the reaper of its services' orphans (PR_SET_CHILD_SUBREAPER): what
// the keeper's death leaves becomes the agent's child, and every child that is no keeper is
// killed and reaped, until none is left.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rva {

// Makes the cgroup of one start of service name under the agent's own cgroup, when that one is
// delegated (the cgroup namespace's root, marked delegated, or this user's own): its path, and
// the folder opened for the fork. False when there is none (the walk alone).
bool service_cgroup_make(const std::string &name, std::string &path, int &dir_fd);
// fork(), the child born in the cgroup of dir_fd (clone3, CLONE_INTO_CGROUP: no migration, which
// can take seconds on a busy host); a plain fork when dir_fd is -1 or the kernel cannot (then
// in_cgroup is false). The child only makes async-signal-safe calls until it execs.
pid_t fork_into(int dir_fd, bool &in_cgroup);
// Removes the services' cgroups that agents no longer running left (killed before they could),
// once they are empty.
void service_cgroups_tidy();
// Kills everything in the cgroup at path and removes it once it is empty (waiting up to wait).
// False with err when it could not be removed.
bool service_cgroup_end(const std::string &path, std::chrono::milliseconds wait, std::string &err);

// Makes this process the reaper of its descendants' orphans.
void become_orphans_reaper();
// Kills and reaps every child of this process that is none of keepers, and whatever their
// deaths hand to it, until none is left or wait has passed; how many were killed.
int end_orphans(const std::vector<pid_t> &keepers, std::chrono::milliseconds wait);

} // namespace rva
