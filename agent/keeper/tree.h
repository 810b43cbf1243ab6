// The service's process tree as its keeper sees it: the keeper is the reaper of everything the
// service forks (PR_SET_CHILD_SUBREAPER), so whatever of the tree outlives its parent becomes the
// keeper's own child, and the tree is gone once the keeper has no child left.
#pragma once

#include <sys/types.h>
#include <vector>

namespace rvk {

struct tree {
    pid_t self = 0;         // the keeper
    pid_t service = 0;      // the service's main process, leader of its session and group
    bool service_ended = false;
    int service_status = 0; // its wait status, once ended
};

// Reaps every child that has ended (the service's status kept); true while children remain.
bool reap(tree &t);

// One child of the keeper and its process group.
struct child {
    pid_t pid;
    pid_t pgrp;
};
// The keeper's children now: from /proc/self/task/PID/children where the kernel has it, else
// from every process's stat.
std::vector<child> children_of(pid_t self);

// Sends sig to the service's process group and to every child of the keeper and its group
// (a child that left the service's group for one of its own takes its group along).
void signal_tree(const tree &t, int sig);

} // namespace rvk
