// The minute and hour graphs of the CPU history, kept by the clock: each finished minute (or
// hour) has its place by its index since the epoch, so a time the agent did not run, before a
// restart or during a stall, shows as empty columns where it belongs.
#pragma once

#include <cstdint>

namespace rva {

constexpr int HIST_SECONDS = 60;
constexpr int HIST_MINUTES = 60;
constexpr int HIST_HOURS = 72;

// One finished minute (scale 0) or hour (scale 1) of history, for the store.
struct history_point {
    int scale;
    int64_t index; // the minute or hour it covers, counted from the epoch
    int32_t avg, max;
};

// The period being collected (scale 0: a minute, 1: an hour) with the seconds it holds so far,
// for the store: the open minute and hour are kept while the agent runs and when it stops, so
// that a restart goes on with them, or finishes them when their time is over.
struct open_period {
    int scale;
    int64_t index;
    int64_t sum; // of its seconds' utilisation
    int32_t seconds;
    int32_t max;
};

// The periods of one scale: the finished ones by index, and the one being collected.
struct period_graph {
    int scale = 0;          // 0: minutes, 1: hours
    int columns = HIST_MINUTES;
    int64_t period_s = 60;
    int32_t avg[HIST_HOURS] = {};
    int32_t max[HIST_HOURS] = {}; // slot columns - 1 holds period `newest`, the slot before it
                                  // the period before, and so on
    int64_t newest = -1;          // -1: nothing finished yet
    int64_t open = -1;            // the period being collected
    int64_t sum = 0;
    int count = 0;
    int32_t top = 0;
};

period_graph minute_graph();
period_graph hour_graph();

// Puts a finished period in its place; one older than the graph reaches is dropped.
void graph_place(period_graph &g, int64_t index, int32_t avg, int32_t max);

// Adds one second of utilisation at now (seconds since the epoch). When it begins another
// period, the one collected so far is finished: placed, and given in done; true then.
bool graph_add_second(period_graph &g, int64_t now, int32_t busy, history_point &done);

// The period g is collecting, if it has any second yet.
bool graph_open_period(const period_graph &g, open_period &out);

// Takes in a period that an earlier run was collecting. The one current at now goes on
// collecting (its seconds and those of this run make one period); one the clock has left is
// finished with the seconds it has: placed, and given in done; true then.
bool graph_resume(period_graph &g, const open_period &p, int64_t now, history_point &done);

// The graph as of now, oldest first, in g.columns entries: the last one is the period before
// the current one (the one being collected counts once the clock has left it); periods without
// an entry are 0.
void graph_view(const period_graph &g, int64_t now, int32_t *avg, int32_t *max);

} // namespace rva
