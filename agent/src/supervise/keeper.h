// The service keeper (rvagent-keeper, agent/keeper/): the agent starts each service through a
// keeper process of its own, which is the service's parent and the reaper of everything the
// service forks (PR_SET_CHILD_SUBREAPER), so that the service's whole process tree ends with it:
// when the service's main process ends (its leftovers get SIGTERM, then SIGKILL), when the agent
// asks, and when the agent dies however it dies (its end of the keeper's lifeline closes; the
// tree gets SIGKILL at once). This header is what the agent and the keeper share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace rva {

// The keeper's descriptors, as the agent leaves them when it runs the keeper: 0 is /dev/null,
// 1 and 2 the service's output pipe; then these.
constexpr int KEEPER_LIFELINE_FD = 3; // read end; hung up when the agent closes it or dies
constexpr int KEEPER_STATUS_FD = 4;   // write end of the keeper's messages to the agent
// The services lock of the state directory (flock, shared with the agent that took it): held
// by every keeper until its whole tree is gone, so that the next agent on the state directory
// starts no service while one of the last agent's still runs. -1 when there is none.
constexpr int KEEPER_LOCK_FD = 5;
constexpr int KEEPER_FIRST_FREE_FD = 6;

// How far a start came before it failed to run the service's program; sent with errno, and
// the start then ends with exit status 127.
enum start_stage : int32_t {
    STAGE_DEATH_SIGNAL = 1,
    STAGE_SESSION,
    STAGE_SIGNALS,
    STAGE_STDIO,
    STAGE_LIMITS,
    STAGE_WORKDIR,
    STAGE_FIND,
    STAGE_EXEC,
    STAGE_KEEPER, // the agent could not run the keeper
    STAGE_FORK,   // the keeper could not fork the service
};

enum keeper_message_kind : int32_t {
    KEEPER_STARTED = 1,  // a: the service's pid
    KEEPER_START_FAILED, // a: the stage, b: its errno
    KEEPER_EXITED,       // a: the service's wait status, sent once its whole tree is gone
};

// One message: written whole with one write (far below PIPE_BUF, so never split or mixed with
// another writer's).
struct keeper_message {
    int32_t kind;
    int32_t a;
    int32_t b;
};
static_assert(sizeof(keeper_message) == 12, "keeper messages are 12 bytes");

// Writes one message to fd; async-signal-safe (for a child between fork and exec).
void keeper_send(int fd, int32_t kind, int32_t a, int32_t b);

// Closes every file descriptor from `first` up but keep (-1: none), with close_range where the
// kernel has it (unless use_close_range is false), else one by one up to limit.
// Async-signal-safe: for a child between fork and exec.
void close_fds_from(int first, int keep, int limit, bool use_close_range);
inline void close_fds_from_3(int keep, int limit, bool use_close_range) {
    close_fds_from(3, keep, limit, use_close_range);
}

} // namespace rva
