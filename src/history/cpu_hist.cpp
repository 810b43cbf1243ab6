// The CPU history of the platform manager: three text graphs on the console (per second, per
// minute, per hour) and the per-second values as a listing through the output channel.
#include "history/cpu_hist.h"

#include "frame/frame.h"

#include <cstdio>
#include <cstring>

namespace rv {
namespace {

constexpr int SEC_COLUMNS = 60;
constexpr int HOUR_COLUMNS = 72;
constexpr int GRAPH_LINES = 18;
constexpr int LINE_CHARS = 128;
constexpr int FIRST_COLUMN = 4;
constexpr int LEVEL_LINES = 10;

// The history as the platform manager delivers it.
struct cpu_history {
    int32_t sec_avg[SEC_COLUMNS];
    int32_t min_avg[SEC_COLUMNS];
    int32_t min_max[SEC_COLUMNS];
    int32_t hour_avg[HOUR_COLUMNS];
    int32_t hour_max[HOUR_COLUMNS];
};

void load_history(cpu_history &h) {
    std::memset(&h, 0, sizeof h);
    pfm_misc_get_cpu_util(h.sec_avg, h.min_avg, h.min_max, h.hour_avg, h.hour_max);
}

// Values outside 0..999 are not expected; they are drawn as the nearest of the two bounds so
// that every digit row holds a digit or a blank.
int32_t drawable(int32_t v) { return v < 0 ? 0 : (v > 999 ? 999 : v); }

// One graph: n columns, the digit rows from top, "#" marks from avg, "*" marks from max (null
// for none). Column i shows element n - 1 - i.
struct graph {
    int n;
    const int32_t *top;
    const int32_t *avg;
    const int32_t *max;
    const char *title_format;
    int title_arg;
    const char *legend_format;
};

void fill_digit_rows(char (*line)[LINE_CHARS], const graph &g) {
    for (int row = 0; row < 3; ++row) std::memcpy(line[row], "    ", FIRST_COLUMN);
    for (int i = 0; i < g.n; ++i) {
        int32_t v = drawable(g.top[g.n - 1 - i]);
        int hundreds = v / 100 % 10, tens = v / 10 % 10, units = v % 10;
        // A digit shows once a higher digit has shown: 10 reads 1 over 0, 5 only its 5.
        line[0][FIRST_COLUMN + i] = hundreds != 0 ? static_cast<char>('0' + hundreds) : ' ';
        line[1][FIRST_COLUMN + i] = hundreds != 0 || tens != 0 ? static_cast<char>('0' + tens) : ' ';
        line[2][FIRST_COLUMN + i] = v != 0 ? static_cast<char>('0' + units) : ' ';
    }
    for (int row = 0; row < 3; ++row) line[row][FIRST_COLUMN + g.n] = '\0';
}

void fill_level_rows(char (*line)[LINE_CHARS], const graph &g) {
    for (int k = 0; k < LEVEL_LINES; ++k) {
        char *text = line[3 + k];
        int level = 100 - 10 * k;
        std::snprintf(text, LINE_CHARS, "%3d  ", level);
        for (int i = 0; i < g.n; ++i) {
            int e = g.n - 1 - i;
            char mark = ' ';
            if (round_to_tens(drawable(g.avg[e])) >= level) mark = '#';
            else if (g.max != nullptr && round_to_tens(drawable(g.max[e])) >= level) mark = '*';
            text[FIRST_COLUMN + i] = mark;
        }
        text[FIRST_COLUMN + g.n] = '\0';
    }
}

// Line 13 carries 0 and 5 under columns 0 and 5, then the tens digit of every multiple of 5;
// line 14 the units digit of the multiples of 5 from 10 on.
void fill_axis_rows(char (*line)[LINE_CHARS], const graph &g) {
    char *tens = line[13], *units = line[14];
    std::memcpy(tens, "    ", FIRST_COLUMN);
    std::memcpy(units, "    ", FIRST_COLUMN);
    for (int i = 0; i < g.n; ++i) {
        char t = '.', u = ' ';
        if (i == 5) t = '5';
        else if (i % 5 == 0) {
            t = static_cast<char>('0' + i / 10 % 10);
            if (i >= 10) u = static_cast<char>('0' + i % 10);
        }
        tens[FIRST_COLUMN + i] = t;
        units[FIRST_COLUMN + i] = u;
    }
    tens[FIRST_COLUMN + g.n] = '\0';
    units[FIRST_COLUMN + g.n] = '\0';
}

void draw(char (*line)[LINE_CHARS], const graph &g) {
    fill_digit_rows(line, g);
    fill_level_rows(line, g);
    fill_axis_rows(line, g);
    line[15][0] = '\0';
    std::snprintf(line[16], LINE_CHARS, g.title_format, "", g.title_arg);
    std::snprintf(line[17], LINE_CHARS, g.legend_format, "");
    for (int row = 0; row < GRAPH_LINES; ++row) std::puts(line[row]);
}

} // namespace

int32_t round_to_tens(int32_t v) {
    int32_t r = v % 10;
    // Widened so that the largest values cannot overflow; the result is kept in range.
    int64_t rounded = r > 4 ? static_cast<int64_t>(v) + (10 - r) : static_cast<int64_t>(v) - r;
    return rounded > INT32_MAX ? v - r : static_cast<int32_t>(rounded);
}

} // namespace rv

extern "C" int runview_cli_show_cpu_history_data(cmd_paraminfo *ctx) {
    rxhandle rx = cmd_paraminfo_to_rxhandle(ctx);
    rv::cpu_history h;
    rv::load_history(h);
    cmd_prt(rx, "CPU usage for the last 60 seconds (%%)\n");
    cmd_prt(rx, "---------------------------------------\n");
    for (int i = 0; i < rv::SEC_COLUMNS; ++i) {
        int32_t value = h.sec_avg[rv::SEC_COLUMNS - 1 - i];
        cmd_prt_arg arg;
        cmd_prt_arg_make(&arg, 0x11FF001Bu, &value, sizeof value);
        cmd_prt(rx, "%-3s ", &arg);
        if ((i + 1) % 10 == 0) cmd_prt(rx, "\n");
    }
    rv::send_output(rx, "runview_cli_show_cpu_history_data", 1315);
    return 0;
}

extern "C" int runview_cli_show_proc_cpu_hist(cmd_paraminfo *ctx) {
    char cpu_hist_line[rv::GRAPH_LINES][rv::LINE_CHARS];
    std::memset(cpu_hist_line, 0, sizeof cpu_hist_line);
    if (rv::has_param(ctx, PARAM_HISTORY_DATA)) return runview_cli_show_cpu_history_data(ctx);

    rv::cpu_history h;
    rv::load_history(h);
    const rv::graph graphs[] = {
        {rv::SEC_COLUMNS, h.sec_avg, h.sec_avg, nullptr, "%15sCPU%% per second (last %d seconds)",
         rv::SEC_COLUMNS, "%22s# = average CPU%%"},
        {rv::SEC_COLUMNS, h.min_max, h.min_avg, h.min_max, "%15sCPU%% per minute (last %d minutes)",
         rv::SEC_COLUMNS, "%14s* = maximum CPU%%   # = average CPU%%"},
        {rv::HOUR_COLUMNS, h.hour_max, h.hour_avg, h.hour_max, "%19sCPU%% per hour (last %d hours)",
         rv::HOUR_COLUMNS, "%18s* = maximum CPU%%   # = average CPU%%"},
    };
    rv::draw(cpu_hist_line, graphs[0]);
    std::puts("\n");
    rv::draw(cpu_hist_line, graphs[1]);
    std::puts("\n");
    rv::draw(cpu_hist_line, graphs[2]);
    std::putchar('\n');
    return 0;
}
