// The last host listing's pids, and the stamps of the listings before it that bound the stretch
// of /proc a new one lists.
#include "proc/host_pids.h"

#include "proc/host_files.h"
#include "proc/pid_list.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <mutex>

namespace rva {
namespace {

using steady = std::chrono::steady_clock;

// A fork under way longer than this while a listing walked /proc would go unseen until the
// next whole reading.
constexpr auto LOOK_BACK = std::chrono::seconds(5);
constexpr auto WHOLE_EVERY = std::chrono::seconds(60);
constexpr size_t MAX_STAMPS = 256;

struct memory {
    std::mutex m;
    std::vector<pid_t> pids; // of the listing stamped last_kept, ascending
    host_pids_stamp last_kept;
    std::deque<host_pids_stamp> stamps; // of the listings kept, oldest first
    steady::time_point last_whole{};
};

memory &the_memory() {
    static memory m;
    return m;
}

// The newest stamp at least LOOK_BACK before the listing whose pids are kept, or null.
const host_pids_stamp *base_of(const memory &m) {
    const host_pids_stamp *base = nullptr;
    for (const host_pids_stamp &s : m.stamps) {
        if (s.at + LOOK_BACK <= m.last_kept.at) base = &s;
    }
    return base;
}

} // namespace

void host_pids_now(std::vector<pid_t> &out, host_pids_stamp &stamp) {
    out.clear();
    stamp = host_pids_stamp{};
    stamp.at = steady::now();
    host_cpu cpu{};
    stamp.known = read_last_pid(stamp.last_pid) && read_host_cpu(cpu);
    stamp.forks = cpu.forks;
    pid_t from = 0;
    {
        memory &m = the_memory();
        std::lock_guard<std::mutex> lock(m.m);
        const host_pids_stamp *base = base_of(m);
        bool partial = stamp.known && base != nullptr && base->known && stamp.at - m.last_whole < WHOLE_EVERY &&
                       !pids_may_have_wrapped(base->last_pid, base->forks, stamp.last_pid, stamp.forks);
        if (partial) {
            out = m.pids;
            from = base->last_pid + 1;
        }
    }
    if (from == 0) {
        stamp.whole = true;
        list_pids(out);
        return;
    }
    // Up to the end of /proc, not the last pid read above: a process made since is as welcome.
    std::vector<pid_t> fresh;
    list_pids_in(from, 0, fresh);
    std::vector<pid_t> both;
    both.reserve(out.size() + fresh.size());
    std::set_union(out.begin(), out.end(), fresh.begin(), fresh.end(), std::back_inserter(both));
    out.swap(both);
}

void host_pids_keep(const std::vector<pid_t> &alive, const host_pids_stamp &stamp) {
    memory &m = the_memory();
    std::lock_guard<std::mutex> lock(m.m);
    if (stamp.whole && stamp.at > m.last_whole) m.last_whole = stamp.at;
    // A listing that began before the one kept (two passes at once) keeps nothing.
    if (stamp.at < m.last_kept.at) return;
    m.pids = alive;
    m.last_kept = stamp;
    m.stamps.push_back(stamp);
    // The stamps older than the newest base are not needed again.
    while (m.stamps.size() > 1 && m.stamps[1].at + LOOK_BACK <= stamp.at) m.stamps.pop_front();
    while (m.stamps.size() > MAX_STAMPS) m.stamps.pop_front();
}

} // namespace rva
