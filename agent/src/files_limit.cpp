// The agent's limit of open files, raised for its readers and kept as it was for its services.
#include "files_limit.h"

#include <mutex>

namespace rva {
namespace {

// Four readers' shares of 200,000 processes and then some.
constexpr rlim_t FILES_WANTED = 65536;

std::once_flag captured, raised;
rlimit at_start{};

void capture() {
    std::call_once(captured, [] {
        if (getrlimit(RLIMIT_NOFILE, &at_start) != 0) at_start = {RLIM_INFINITY, RLIM_INFINITY};
    });
}

} // namespace

void files_limit_raise() {
    capture();
    std::call_once(raised, [] {
        if (at_start.rlim_cur == RLIM_INFINITY || at_start.rlim_cur >= FILES_WANTED) return;
        rlimit up = at_start;
        up.rlim_cur = at_start.rlim_max == RLIM_INFINITY || at_start.rlim_max >= FILES_WANTED ? FILES_WANTED
                                                                                            : at_start.rlim_max;
        setrlimit(RLIMIT_NOFILE, &up); // refused, the readers hold fewer and open the rest each time
    });
}

rlimit files_limit_at_start() {
    capture();
    return at_start;
}

} // namespace rva
