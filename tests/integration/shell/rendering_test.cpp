// What rvsh makes of a command's output: the text exactly as written, the console and the output
// channel through the same filters in the order written, control characters shown as '?', every
// filter and their combinations, JSON from the tagged fields and the console lines, one JSON
// document per pass of a repeating report; how a command that crashes, or is interrupted, ends.
#include "process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

shtest::result rvsh(const std::string &line, std::vector<std::string> extra = {}, const std::vector<std::string> &env = {}) {
    std::vector<std::string> argv = {shtest::rvsh_path(), "--library", shtest::stand_in_library()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("-c");
    argv.push_back(line);
    return shtest::run(argv, env);
}

// Without the console's context line of the stand-ins.
std::string channel_text(const std::string &out) {
    std::string text;
    for (const std::string &l : shtest::lines(out)) {
        if (l.rfind("ctx ", 0) != 0) text += l + "\n";
    }
    return text;
}

const char *const PROCESS_TEXT = "\nPID    State  Process\n-----  -----  -------\n"
                                 "    1      S     1  init\n"
                                 "  512      S     2  sshd\n"
                                 " 4242      S     3  bash\n"
                                 "\nState: R(runnable), S(sleeping), Z(defunct)\n";

TEST(Rendering, TextIsExactlyWhatTheHandlerWrote) {
    shtest::result r = rvsh("show processes");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(channel_text(r.out), PROCESS_TEXT);
}

TEST(Rendering, LineFilters) {
    struct {
        const char *filters;
        const char *expect;
    } cases[] = {
        {"| include sshd|bash", "  512      S     2  sshd\n 4242      S     3  bash\n"},
        {"| include ^ *[0-9]+ +S | exclude init", "  512      S     2  sshd\n 4242      S     3  bash\n"},
        {"| exclude ^$ | exclude -----", "PID    State  Process\n    1      S     1  init\n  512      S     2  sshd\n"
                                         " 4242      S     3  bash\nState: R(runnable), S(sleeping), Z(defunct)\n"},
        {"| count", "9\n"}, // the empty lines count, and the console's context line
        {"| include \"S  +[0-9]\" | count", "3\n"},
        {"| include nothing-matches | count", "0\n"},
        {"|include init", "    1      S     1  init\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filters);
        shtest::result r = rvsh(std::string("show processes ") + c.filters);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(channel_text(r.out), c.expect);
    }
}

TEST(Rendering, ConsoleTextGoesThroughTheFiltersInTheOrderWritten) {
    // The CPU stand-in writes its context line and a newline on the console, the row and the
    // summary on the channel: the text shows them in that order, and every filter sees all.
    shtest::result r = rvsh("show processes cpu");
    std::vector<std::string> l = shtest::lines(r.out);
    ASSERT_EQ(l.size(), 4u) << r.out;
    EXPECT_EQ(l[0].rfind("ctx handler=runview_cli_show_proc_cpu ", 0), 0u);
    EXPECT_NE(l[1].find("worker"), std::string::npos);
    EXPECT_EQ(l[2], "");
    EXPECT_EQ(l[3].rfind("CPU util", 0), 0u);
    struct {
        const char *line;
        const char *expect;
    } cases[] = {
        {"show processes cpu | count", "4\n"},
        {"show processes cpu | include xyz", ""},
        {"show processes cpu | include ^ctx | count", "1\n"},
        {"show processes cpu history | include nothing", ""},
        {"show processes cpu history | include graph", "graph on the console\n"},
        {"show processes cpu history | count", "2\n"},
        {"show processes cpu history | exclude ^ctx", "graph on the console\n"},
        {"show processes log pid 5 | include Service", "Service: alpha\nService: beta\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        r = rvsh(c.line);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.expect);
    }
}

TEST(Rendering, FilterCombinationsApplyInTheOrderWritten) {
    struct {
        const char *line;
        const char *expect; // without the console's context line where the filters let it through
    } cases[] = {
        {"show processes | begin sshd", "  512      S     2  sshd\n 4242      S     3  bash\n\n"
                                        "State: R(runnable), S(sleeping), Z(defunct)\n"},
        {"show processes | last 2", "\nState: R(runnable), S(sleeping), Z(defunct)\n"},
        {"show processes | begin PID | last 1", "State: R(runnable), S(sleeping), Z(defunct)\n"},
        {"show processes | last 3 | include S", " 4242      S     3  bash\nState: R(runnable), S(sleeping), Z(defunct)\n"},
        {"show processes | include S | last 3", "  512      S     2  sshd\n 4242      S     3  bash\n"
                                                "State: R(runnable), S(sleeping), Z(defunct)\n"},
        {"show processes | exclude ^$ | begin init | last 2 | count", "2\n"},
        {"show processes | begin nothing-matches", ""},
        {"show processes | begin init | include bash", " 4242      S     3  bash\n"},
        {"show processes | b ^ +1 | e ^$ | i S | la 2", " 4242      S     3  bash\nState: R(runnable), S(sleeping), Z(defunct)\n"},
        // Sections: log files separated by empty lines (channel and console alike).
        {"show processes log pid 5 | section beta", "Service: beta\nPID: 20\nKilled by signal 9\n\n"},
        {"show processes log pid 5 | section Exit", "Service: alpha\nPID: 10\nExit status: 3\n\n"},
        {"show processes log pid 5 | section PID | count", "9\n"}, // the context line opens the first
        {"show processes log pid 5 | section gamma", ""},
        {"show processes log pid 5 | section alpha | include PID", "PID: 10\n"},
        // A heading and the lines indented under it.
        {"show system resources | section CPU1", "Processes   :   301 total, 2 running\n\tCPU0 states  :   10.00% user,   5.25% kernel,   80.00% idle\n"
                                                 "\tCPU1 states  :   20.00% user,   5.25% kernel,   80.00% idle\n"},
        {"show system resources | section Memory", "Memory usage:   4000000000K total,   1000K used,   3999999000K free\n"},
        {"show system resources | section ^Load | count", "1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        shtest::result r = rvsh(c.line);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(channel_text(r.out), c.expect);
    }
}

TEST(Rendering, BadFilterLinesAreRefusedBeforeAnyHandlerRuns) {
    struct {
        const char *line;
        const char *message;
    } cases[] = {
        {"show processes | include x{1,32767}", "repetition {1,32767} is too large (at most 1000"},
        {"show processes | include (a)\\1", "back-references (\\1) are not supported"},
        {"show processes | include ((a{1,100}){1,100}){1,100}", "is too large"},
        {"show processes | include (", "bad regular expression \"(\" for \"include\": missing )"},
        {"show processes | last", "\"last\" needs a number of lines"},
        {"show processes | last 0", "\"0\" is not a number of lines for \"| last\""},
        {"show processes | last x", "\"x\" is not a number of lines"},
        {"show processes | section x", "\"show processes\" has no sections"},
        {"show processes | count | include x", "\"count\" must be the last line filter"},
        {"show processes | json | include x", "\"json\" cannot be combined with line filters"},
        {"show processes | no-more | no-more", "\"| no-more\" given twice"},
        {"show processes | watch 0", "\"0\" is not an interval in seconds for \"| watch\""},
        {"show system resources interval 2 | watch", "\"| watch\" cannot be combined with \"interval\""},
        {"clear processes log all | watch", "\"| watch\" repeats show commands only"},
        {"terminal length 5 | count", "\"terminal length 5\" takes no filters"},
        {"show processes | nope", "unknown filter \"nope\" (allowed: begin, count, exclude, include, json, last, no-more, "
                                  "section, watch)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        shtest::result r = rvsh(c.line);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "a handler ran";
    }
}

TEST(Rendering, ControlCharactersShowAsQuestionMarksAndJsonEscapesThem) {
    shtest::result r = rvsh("show processes log vdc-all");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> l = shtest::lines(channel_text(r.out));
    ASSERT_EQ(l.size(), 2u) << r.out;
    // ESC, BEL, CR inside a line, the C1 CSI byte and a byte that is no UTF-8: each one '?'.
    EXPECT_EQ(l[0], "name: evil?[2J?]0;owned?name??1m?\tend");
    // UTF-8 text stays; an encoded C1 control does not; a CRLF line end loses its CR.
    EXPECT_EQ(l[1], "console ?[31mred?[0m caf\xc3\xa9 ?2J crlf");
    EXPECT_EQ(r.out.find('\033'), std::string::npos);
    EXPECT_EQ(rvsh("show processes log vdc-all | include owned.name").out, "name: evil?[2J?]0;owned?name??1m?\tend\n");

    r = rvsh("show processes log vdc-all | json");
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["process_log"][0]["process"], "evil\033[2J\033]0;owned\007name\r\xef\xbf\xbd" "1m\xef\xbf\xbd\tend");
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << "JSON escapes the controls";
    EXPECT_NE(r.out.find("\\u001b[2J"), std::string::npos) << r.out;
}

TEST(Rendering, JsonCarriesTheFieldsWithTheirKindsGroupedByTable) {
    shtest::result r = rvsh("show processes cpu | json");
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard output holds one document: the fields, and the console's lines as written.
    nlohmann::json doc = nlohmann::json::parse(r.out);
    ASSERT_EQ(doc["console"].size(), 2u) << r.out;
    EXPECT_EQ(doc["console"][0].get<std::string>().rfind("ctx handler=runview_cli_show_proc_cpu ", 0), 0u);
    EXPECT_EQ(doc["console"][1], "");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(doc["processes_cpu"].size(), 1u);
    const nlohmann::json &row = doc["processes_cpu"][0];
    EXPECT_EQ(row["pid"], 77);
    EXPECT_TRUE(row["pid"].is_number_integer());
    EXPECT_EQ(row["runtime_ms"], 1500u);
    EXPECT_DOUBLE_EQ(row["cpu_1sec"].get<double>(), 12.05);
    EXPECT_EQ(row["process"], "worker");
    EXPECT_DOUBLE_EQ(doc["cpu_util"][0]["idle"].get<double>(), 95.5);
    // Decimals keep their two places in the text of the document.
    EXPECT_NE(r.out.find("\"user\": 3.50, \"kernel\": 1.00, \"idle\": 95.50"), std::string::npos) << r.out;
}

TEST(Rendering, JsonOfTextFieldsStaysTextAndMatchesTheTable) {
    shtest::result text = rvsh("show processes");
    shtest::result json = rvsh("show processes", {"--json"});
    nlohmann::json doc = nlohmann::json::parse(json.out);
    ASSERT_EQ(doc["processes"].size(), 3u);
    EXPECT_EQ(doc.size(), 2u); // and the console's context line
    for (const nlohmann::json &row : doc["processes"]) {
        // The pid is written as text, and is a number again in the document.
        ASSERT_TRUE(row["pid"].is_number_integer()) << row;
        std::string pid = std::to_string(row["pid"].get<int>());
        std::string name = row["process"];
        EXPECT_NE(text.out.find(std::string(5 - pid.size(), ' ') + pid + "      S     "), std::string::npos) << pid;
        EXPECT_NE(text.out.find("  " + name + "\n"), std::string::npos) << name;
        EXPECT_TRUE(row["start_cnt"].is_number_unsigned());
    }
    EXPECT_EQ(doc["processes"][2]["pid"], 4242);
}

TEST(Rendering, JsonIsADocumentForEveryCommandNeverAnEmptyOutput) {
    // Text without fields adds nothing; console lines are the document of a command without fields.
    shtest::result r = rvsh("show processes log | json");
    nlohmann::json doc = nlohmann::json::parse(r.out);
    ASSERT_EQ(doc.size(), 1u) << r.out;
    EXPECT_EQ(doc["console"][0].get<std::string>().rfind("ctx handler=runview_cli_show_proc_log ", 0), 0u);
    r = rvsh("show processes cpu history | json");
    doc = nlohmann::json::parse(r.out);
    ASSERT_EQ(doc["console"].size(), 2u) << r.out;
    EXPECT_EQ(doc["console"][1], "graph on the console");
    EXPECT_EQ(doc.size(), 1u) << "the stand-in asked for no history, so there are no figures";
    for (const char *line : {"show processes memory | json", "clear processes log all | json"}) {
        SCOPED_TRACE(line);
        r = rvsh(line);
        EXPECT_NO_THROW(doc = nlohmann::json::parse(r.out)) << r.out;
        EXPECT_FALSE(r.out.empty());
    }
}

// Documents of a stream, each starting with "{" and ending with "}" at the start of a line.
std::vector<nlohmann::json> documents(const std::string &out) {
    std::vector<nlohmann::json> docs;
    std::string cur;
    for (const std::string &l : shtest::lines(out)) {
        cur += l + "\n";
        if (l == "}" || l == "{}") {
            docs.push_back(nlohmann::json::parse(cur));
            cur.clear();
        }
    }
    return docs;
}

TEST(Rendering, RepeatingReportPrintsOneJsonDocumentPerPassUntilInterrupted) {
    shtest::running p = shtest::start({shtest::rvsh_path(), "--library", shtest::stand_in_library(), "-c",
                                       "show system resources interval 1 | json"});
    ASSERT_TRUE(shtest::eventually([&] { return documents(shtest::read_file(p.out_path)).size() >= 2; }));
    ::kill(p.pid, SIGINT);
    EXPECT_EQ(shtest::wait_for(p), 130);
    std::vector<nlohmann::json> docs = documents(shtest::read_file(p.out_path));
    ASSERT_GE(docs.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(docs[i]["load"][0]["procs_total"], 301 + static_cast<int>(i));
        EXPECT_DOUBLE_EQ(docs[i]["load"][0]["load_1min"].get<double>(), 1.5);
        ASSERT_EQ(docs[i]["cpu_states_per_cpu"].size(), 2u);
        EXPECT_EQ(docs[i]["cpu_states_per_cpu"][1]["cpu"], 1);
        EXPECT_EQ(docs[i]["memory_usage"][0]["total_kb"], 4000000000u);
    }
    std::remove(p.out_path.c_str());
    std::remove(p.err_path.c_str());
}

// The times of the "[pass N at YYYY-MM-DD HH:MM:SS.mmm +zzzz]" notes, in seconds of the day.
std::vector<double> pass_times(const std::string &err) {
    std::vector<double> out;
    for (const std::string &l : shtest::lines(err)) {
        int n = 0, y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
        if (std::sscanf(l.c_str(), "[pass %d at %d-%d-%d %d:%d:%d.%d", &n, &y, &mo, &d, &h, &mi, &sec, &ms) == 8 &&
            n == static_cast<int>(out.size()) + 1)
            out.push_back(h * 3600.0 + mi * 60.0 + sec + ms / 1000.0);
    }
    return out;
}

TEST(Rendering, RepeatingReportNotesEachPassTimeOnTheConsoleOneIntervalApart) {
    shtest::running p = shtest::start({shtest::rvsh_path(), "--library", shtest::stand_in_library(), "-c",
                                       "show system resources interval 1"});
    // A pass's time is noted before its text is written.
    ASSERT_TRUE(shtest::eventually([&] {
        return pass_times(shtest::read_file(p.err_path)).size() >= 3 &&
               shtest::count_of(shtest::read_file(p.out_path), "Load average:") >= 3;
    })) << shtest::read_file(p.err_path);
    ::kill(p.pid, SIGINT);
    EXPECT_EQ(shtest::wait_for(p), 130);
    std::vector<double> t = pass_times(shtest::read_file(p.err_path));
    ASSERT_GE(t.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
        double gap = t[i] - t[i - 1];
        if (gap < 0) gap += 86400; // across midnight
        EXPECT_GT(gap, 0.8) << "pass " << i + 1;
        EXPECT_LT(gap, 1.8) << "pass " << i + 1;
    }
    // The passes' text on standard output stays as the handler wrote it.
    std::string out = shtest::read_file(p.out_path);
    EXPECT_EQ(out.find("[pass"), std::string::npos);
    EXPECT_GE(shtest::count_of(out, "Load average:   1 minute: 1.50"), 3u);
    std::remove(p.out_path.c_str());
    std::remove(p.err_path.c_str());
}

TEST(Rendering, WatchOffATerminalPrintsEachPassAfterItsHeadingUntilInterrupted) {
    shtest::running p = shtest::start({shtest::rvsh_path(), "--library", shtest::stand_in_library(), "-c",
                                       "show processes | include sshd | watch 1"});
    const char *pass = "\n\n  512      S     2  sshd\n"; // a heading's empty line, then the pass
    // Interrupted whatever it showed: a failed wait must not leave the watch running.
    EXPECT_TRUE(shtest::eventually([&] { return shtest::count_of(shtest::read_file(p.out_path), pass) >= 3; }));
    ::kill(p.pid, SIGINT);
    EXPECT_EQ(shtest::wait_for(p), 130);
    std::string out = shtest::read_file(p.out_path);
    EXPECT_EQ(out.rfind("Every 1s: show processes   pass 1   ", 0), 0u) << out;
    EXPECT_NE(out.find("Every 1s: show processes   pass 3   "), std::string::npos) << out;
    EXPECT_EQ(out.find("\033"), std::string::npos) << "no screen clearing off a terminal";
    std::remove(p.out_path.c_str());
    std::remove(p.err_path.c_str());
}

TEST(Running, InterruptEndsACommandWhateverItsFilters) {
    // Patterns that back-tracking matchers take seconds over; the command still ends on ctrl-c
    // after its first pass, as without a filter.
    for (const char *filters : {"| include ^(\\w+\\s?)*$", "| include (.*a){12} | count", "| include x{1,1000} | last 5",
                                "| json"}) {
        SCOPED_TRACE(filters);
        shtest::running p = shtest::start({shtest::rvsh_path(), "--library", shtest::stand_in_library(), "-c",
                                           std::string("show system resources interval 1 ") + filters});
        EXPECT_TRUE(shtest::eventually([&] { return pass_times(shtest::read_file(p.err_path)).size() >= 1; }));
        ::kill(p.pid, SIGINT);
        EXPECT_EQ(shtest::wait_for(p, std::chrono::seconds(30)), 130);
        std::remove(p.out_path.c_str());
        std::remove(p.err_path.c_str());
    }
}

TEST(Running, CrashInAHandlerIsReported) {
    // The sanitizers' own report of the fault is not what this test is about.
    shtest::result r = rvsh("show processes log details", {}, {"ASAN_OPTIONS=handle_segv=0:detect_leaks=0"});
    EXPECT_EQ(r.status, 128 + SIGSEGV);
    EXPECT_NE(r.err.find("rvsh: \"show processes log details\" ended by signal 11 (Segmentation fault)"),
              std::string::npos)
        << r.err;
}

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(Running, InterruptEndsACommandBlockedInSystemAndWhatItStarted) {
    // The stand-in runs "echo snapshot; sleep 600" through system() without end, as the internal
    // CPU snapshot does; system() makes its caller ignore SIGINT, so the shell must end the whole
    // process group.
    shtest::running p = shtest::start({shtest::rvsh_path(), "--library", shtest::stand_in_library(), "-c",
                                       "show system internal processes cpu interval 3"});
    ASSERT_TRUE(shtest::eventually([&] { return shtest::read_file(p.out_path).find("snapshot") != std::string::npos; }));
    std::string out = shtest::read_file(p.out_path);
    EXPECT_NE(out.find("ctx handler=runview_cli_show_internal_proc_cpu cmd_id=22 "), std::string::npos);
    EXPECT_NE(out.find("params=2:3"), std::string::npos);
    // The sleep that system() started, found by its parent chain.
    pid_t sleeper = 0;
    ASSERT_TRUE(shtest::eventually([&] {
        shtest::result ps = shtest::run({"/usr/bin/pgrep", "-s", "0", "-x", "sleep"});
        for (const std::string &l : shtest::lines(ps.out)) {
            pid_t pid = static_cast<pid_t>(std::stol(l));
            std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
            std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
            if (args.find("600") != std::string::npos && ::getpgid(pid) != ::getpgrp()) sleeper = pid;
        }
        return sleeper != 0;
    }));
    ::kill(p.pid, SIGINT);
    EXPECT_EQ(shtest::wait_for(p, std::chrono::seconds(30)), 130);
    EXPECT_TRUE(shtest::eventually([&] { return !alive(sleeper); })) << "sleep " << sleeper << " outlived the command";
    std::remove(p.out_path.c_str());
    std::remove(p.err_path.c_str());
}

} // namespace
