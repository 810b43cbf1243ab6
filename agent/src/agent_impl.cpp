// The record's own calls, which every part above it makes: the agent's log line, the lines a
// peer's requests cause (limited per uid, with the count of what was dropped), its role now.
#include "agent_impl.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace rva {
namespace {

using clock = std::chrono::steady_clock;

// A uid that sent nothing droppable for this long has gone quiet: its count is said.
constexpr auto QUIET = std::chrono::seconds(1);
// A uid that never goes quiet has its count said this often.
constexpr auto REPORT_EVERY = std::chrono::seconds(10);

void refill(log_bucket &b, clock::time_point now) {
    double s = std::chrono::duration<double>(now - b.refilled).count();
    b.tokens = std::min(PEER_LOG_BURST, b.tokens + s * PEER_LOG_PER_S);
    b.refilled = now;
}

void say_dropped(const agent &a, uid_t uid, uint64_t n) {
    log_line(a, "dropped %llu log lines caused by uid %u (at most %g a second are kept)",
             static_cast<unsigned long long>(n), static_cast<unsigned>(uid), PEER_LOG_PER_S);
}

} // namespace

void log_line(const agent &a, const char *format, ...) {
    if (a.embedded) return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    char stamp[32];
    time_t now = std::time(nullptr);
    tm parts{};
    localtime_r(&now, &parts);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
    std::fprintf(stderr, "%s rvagent[%d]: %s\n", stamp, static_cast<int>(getpid()), text);
}

void peer_log(agent &a, const caller_info &from, const char *format, ...) {
    if (a.embedded) return;
    uid_t uid = from.who.uid;
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(a.plog.m);
        clock::time_point now = clock::now();
        auto [it, fresh] = a.plog.by_uid.try_emplace(uid);
        log_bucket &b = it->second;
        if (fresh) b.refilled = now;
        refill(b, now);
        if (b.tokens < 1) {
            if (b.dropped++ == 0) b.first_drop = now;
            b.last_drop = now;
            return;
        }
        b.tokens -= 1;
        dropped = b.dropped;
        b.dropped = 0;
    }
    if (dropped != 0) say_dropped(a, uid, dropped);
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    log_line(a, "%s", text);
}

void peer_log_flush(agent &a, bool all) {
    std::vector<std::pair<uid_t, uint64_t>> said;
    {
        std::lock_guard<std::mutex> lock(a.plog.m);
        clock::time_point now = clock::now();
        for (auto it = a.plog.by_uid.begin(); it != a.plog.by_uid.end();) {
            log_bucket &b = it->second;
            refill(b, now);
            if (b.dropped != 0 &&
                (all || now - b.last_drop >= QUIET || now - b.first_drop >= REPORT_EVERY)) {
                said.emplace_back(it->first, b.dropped);
                b.dropped = 0;
            }
            // A full bucket with nothing dropped is what a new uid gets: forget it.
            bool idle = b.dropped == 0 && b.tokens >= PEER_LOG_BURST;
            it = idle ? a.plog.by_uid.erase(it) : std::next(it);
        }
    }
    for (const auto &[uid, n] : said) say_dropped(a, uid, n);
}

void agent_role_now(agent &a, uint32_t &on_sup, uint32_t &sup_state) {
    role_fn fn;
    void *user;
    {
        std::lock_guard<std::mutex> lock(a.hooks.m);
        fn = a.hooks.role;
        user = a.hooks.role_user;
    }
    on_sup = 1;
    sup_state = 1;
    if (fn != nullptr) fn(user, &on_sup, &sup_state);
}

} // namespace rva
