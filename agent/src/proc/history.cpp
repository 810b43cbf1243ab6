// The minute and hour graphs: periods placed by their index, viewed against the clock.
#include "history.h"

#include <cmath>
#include <cstring>

namespace rva {
namespace {

int32_t average(int64_t sum, int n) {
    return n > 0 ? static_cast<int32_t>(std::lround(static_cast<double>(sum) / n)) : 0;
}

// Moves the slots k places towards the oldest end, zeroing what comes in at the newest end.
void shift_older(period_graph &g, int64_t k) {
    int n = g.columns;
    if (k >= n) {
        std::memset(g.avg, 0, sizeof g.avg);
        std::memset(g.max, 0, sizeof g.max);
        return;
    }
    int keep = n - static_cast<int>(k);
    std::memmove(g.avg, g.avg + k, static_cast<size_t>(keep) * sizeof g.avg[0]);
    std::memmove(g.max, g.max + k, static_cast<size_t>(keep) * sizeof g.max[0]);
    std::memset(g.avg + keep, 0, static_cast<size_t>(k) * sizeof g.avg[0]);
    std::memset(g.max + keep, 0, static_cast<size_t>(k) * sizeof g.max[0]);
}

} // namespace

period_graph minute_graph() {
    period_graph g;
    g.scale = 0;
    g.columns = HIST_MINUTES;
    g.period_s = 60;
    return g;
}

period_graph hour_graph() {
    period_graph g;
    g.scale = 1;
    g.columns = HIST_HOURS;
    g.period_s = 3600;
    return g;
}

void graph_place(period_graph &g, int64_t index, int32_t avg, int32_t max) {
    if (index < 0) return;
    if (g.newest < 0) {
        g.newest = index;
    } else if (index > g.newest) {
        shift_older(g, index - g.newest);
        g.newest = index;
    }
    int64_t back = g.newest - index; // a clock set back puts a period among the older ones
    if (back >= g.columns) return;
    int slot = g.columns - 1 - static_cast<int>(back);
    g.avg[slot] = avg;
    g.max[slot] = max;
}

bool graph_add_second(period_graph &g, int64_t now, int32_t busy, history_point &done) {
    int64_t period = now >= 0 ? now / g.period_s : 0;
    bool finished = false;
    if (g.count > 0 && period != g.open) {
        done = history_point{g.scale, g.open, average(g.sum, g.count), g.top};
        graph_place(g, done.index, done.avg, done.max);
        finished = true;
        g.sum = 0;
        g.count = 0;
    }
    g.open = period;
    g.top = g.count == 0 || busy > g.top ? busy : g.top;
    g.sum += busy;
    ++g.count;
    return finished;
}

bool graph_open_period(const period_graph &g, open_period &out) {
    if (g.count == 0) return false;
    out = open_period{g.scale, g.open, g.sum, g.count, g.top};
    return true;
}

bool graph_resume(period_graph &g, const open_period &p, int64_t now, history_point &done) {
    if (p.seconds <= 0 || p.index < 0) return false;
    int64_t current = now >= 0 ? now / g.period_s : 0;
    if (p.index != current) {
        done = history_point{g.scale, p.index, average(p.sum, p.seconds), p.max};
        graph_place(g, done.index, done.avg, done.max);
        return true;
    }
    if (g.count > 0 && g.open != p.index) return false; // already collecting another
    g.open = p.index;
    g.top = g.count == 0 || p.max > g.top ? p.max : g.top;
    g.sum += p.sum;
    g.count += p.seconds;
    return false;
}

void graph_view(const period_graph &g, int64_t now, int32_t *avg, int32_t *max) {
    int n = g.columns;
    int64_t last = (now >= 0 ? now / g.period_s : 0) - 1; // the period the last entry shows
    // A period the clock has left is finished even before the next second comes to close it.
    bool open_done = g.count > 0 && g.open <= last;
    for (int i = 0; i < n; ++i) {
        int64_t index = last - (n - 1 - i);
        int64_t back = g.newest - index;
        bool have = g.newest >= 0 && back >= 0 && back < n;
        avg[i] = have ? g.avg[n - 1 - back] : 0;
        max[i] = have ? g.max[n - 1 - back] : 0;
        if (open_done && index == g.open) {
            avg[i] = average(g.sum, g.count);
            max[i] = g.top;
        }
    }
}

} // namespace rva
