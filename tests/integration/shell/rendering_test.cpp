// What rvsh makes of a command's output: the text exactly as written, the console kept apart
// from the filters, include/exclude/count, JSON from the tagged fields, one JSON document per
// pass of a repeating report; how a command that crashes, or is interrupted, ends.
#include "process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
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

const char *const kProcessText = "\nPID    State  Process\n-----  -----  -------\n"
                                 "    1      S     1  init\n"
                                 "  512      S     2  sshd\n"
                                 " 4242      S     3  bash\n"
                                 "\nState: R(runnable), S(sleeping), Z(defunct)\n";

TEST(Rendering, TextIsExactlyWhatTheHandlerWrote) {
    shtest::result r = rvsh("show processes");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(channel_text(r.out), kProcessText);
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
        {"| count", "8\n"}, // the empty lines count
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

TEST(Rendering, ConsoleTextGoesStraightThroughAndIsNotFiltered) {
    // The CPU stand-in writes a newline to the console between its row and its summary, as the
    // real table does; the console line of the context is not counted or filtered either.
    shtest::result r = rvsh("show processes cpu | count");
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "\n2\n");
    r = rvsh("show processes cpu | include xyz");
    EXPECT_EQ(r.out.rfind("ctx handler=runview_cli_show_proc_cpu ", 0), 0u) << r.out;
    r = rvsh("show processes cpu history | include nothing");
    EXPECT_NE(r.out.find("graph on the console\n"), std::string::npos);
    r = rvsh("show processes cpu history | count");
    EXPECT_NE(r.out.find("graph on the console\n0\n"), std::string::npos) << "nothing sent counts 0";
}

TEST(Rendering, JsonCarriesTheFieldsWithTheirKindsGroupedByTable) {
    shtest::result r = rvsh("show processes cpu | json");
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard output holds the document alone; the console text went to standard error.
    nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_NE(r.err.find("ctx handler=runview_cli_show_proc_cpu"), std::string::npos);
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
    EXPECT_EQ(doc.size(), 1u);
    for (const nlohmann::json &row : doc["processes"]) {
        std::string pid = row["pid"];
        std::string name = row["process"];
        EXPECT_NE(text.out.find(std::string(5 - pid.size(), ' ') + pid + "      S     "), std::string::npos) << pid;
        EXPECT_NE(text.out.find("  " + name + "\n"), std::string::npos) << name;
        EXPECT_TRUE(row["start_cnt"].is_number_unsigned());
    }
    EXPECT_EQ(doc["processes"][2]["pid"], "4242");
}

TEST(Rendering, JsonOfASendWithoutFieldsIsAnEmptyDocument) {
    shtest::result r = rvsh("show processes log | json");
    EXPECT_EQ(r.out, "{}\n");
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
