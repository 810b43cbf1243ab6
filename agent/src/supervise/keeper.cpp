// What the agent and the service keeper share: their messages and the closing of inherited
// descriptors. Built into both (the keeper links nothing else of the agent).
#include "keeper.h"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace rva {

void keeper_send(int fd, int32_t kind, int32_t a, int32_t b) {
    keeper_message m{kind, a, b};
    ssize_t n;
    do {
        n = write(fd, &m, sizeof m);
    } while (n < 0 && errno == EINTR);
}

void close_fds_from(int first, int keep, int limit, bool use_close_range) {
#ifdef SYS_close_range
    if (use_close_range) {
        unsigned from = static_cast<unsigned>(first);
        bool ok = true;
        if (keep >= first) {
            if (keep > first) ok = syscall(SYS_close_range, from, static_cast<unsigned>(keep - 1), 0u) == 0;
            from = static_cast<unsigned>(keep + 1);
        }
        if (ok && syscall(SYS_close_range, from, ~0u, 0u) == 0) return;
        // A kernel without it (ENOSYS) or refusing it: one by one below.
    }
#else
    (void)use_close_range;
#endif
    for (int fd = first; fd < limit; ++fd) {
        if (fd != keep) close(fd);
    }
}

} // namespace rva
