// Every command of the table through rvsh on this host, with the real library, against the
// embedded agent and against a running rvagent; output checked against /proc.
#include "process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

using nlohmann::json;

// Whether the real library exports this handler; every command of the table must have one.
bool library_has(const char *handler) {
    // The handle is a function-local static, so the library is opened on the first call and stays
    // open. If that open fails, the null handle is kept too and each later lookup returns false
    // without another try.
    static void *lib = ::dlopen(shtest::real_library().c_str(), RTLD_LAZY | RTLD_LOCAL);
    return lib != nullptr && ::dlsym(lib, handler) != nullptr;
}

// Splits on whitespace, and runs of blanks count as one separator. A blank line gives an empty
// vector, so callers must test for that before touching the first word.
std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Takes the key without its colon. The file is read as triples of key, number and unit, and the
// loop ends at the first entry that does not fit that shape. MemTotal, the key the tests ask for,
// is its first line. An unmatched key gives 0.
uint64_t meminfo(const std::string &key) {
    std::ifstream in("/proc/meminfo");
    std::string k;
    uint64_t v = 0;
    std::string unit;
    while (in >> k >> v >> unit) {
        if (k == key + ":") return v;
    }
    return 0;
}

int cpu_count() {
    std::ifstream in("/proc/stat");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        // The digit test leaves out the aggregate line, which has a blank after "cpu". With four
        // processors, five lines start with "cpu" and the result is 4.
        if (line.rfind("cpu", 0) == 0 && line.size() > 3 && std::isdigit(static_cast<unsigned char>(line[3]))) ++n;
    }
    return n;
}

// A process of the test's own with a name to look for.
struct marked_process {
    pid_t pid = -1;
    std::string name;
    marked_process() {
        // Linux keeps 15 characters of a process name. The remainder limits this one to 9, so it
        // is never truncated and can be compared whole: test pid 1234567 gives "rvt234567". The
        // number is the test's own pid, not the child's.
        name = "rvt" + std::to_string(::getpid() % 1000000);
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_NAME, name.c_str());
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The child must never return from here, or it would go on running the test program as
            // a second copy. Waiting in pause also keeps it in state S with a constant size, which
            // the process and memory tests rely on.
            for (;;) ::pause();
        }
        // Named before the first look.
        shtest::eventually([&] {
            // Until its prctl call has run, the child still carries the name inherited from the
            // test program, hence the polling. getline drops the newline that ends comm, so the
            // comparison is exact.
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string c;
            return std::getline(comm, c) && c == name;
        });
    }
    // Waiting after the kill reaps the child; otherwise it would remain as a defunct entry in the
    // listings of later tests.
    ~marked_process() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// The table rows after the rule line ("-----  ...") up to the first empty line, split into words.
std::vector<std::vector<std::string>> rows_of(const std::string &text) {
    // Stays empty when the output has no rule line, so a caller that needs a row has to check for
    // it.
    std::vector<std::vector<std::string>> rows;
    bool in_table = false;
    for (const std::string &l : shtest::lines(text)) {
        if (!in_table) {
            in_table = l.rfind("-----", 0) == 0;
            continue;
        }
        std::vector<std::string> w = words(l);
        // Rows begin with a pid ("-" for a process that is not running); the summary does not.
        if (w.empty() || !(std::isdigit(static_cast<unsigned char>(w[0][0])) || w[0] == "-")) break;
        rows.push_back(w);
    }
    return rows;
}

// The result points into rows, so the vector must outlive it. Tests that read the row keep the
// vector in a variable instead of passing a temporary. Gives null when no row starts with that
// word.
const std::vector<std::string> *row_with(const std::vector<std::vector<std::string>> &rows, const std::string &first) {
    for (const auto &r : rows) {
        if (!r.empty() && r[0] == first) return &r;
    }
    return nullptr;
}

enum class where { embedded, agent };

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter, which
// would otherwise show as raw bytes or a number.
void PrintTo(where w, std::ostream *os) { *os << (w == where::embedded ? "embedded agent" : "rvagent"); }

// Runs each test once per agent kind. SetUp starts an rvagent only for the agent variant, sh()
// passes the options that select the matching agent, and TearDown stops it. The test body does not
// run when SetUp skips or fails.
class Host : public testing::TestWithParam<where> {
protected:
    void SetUp() override {
#ifndef RVSH_HAVE_AGENT
        GTEST_SKIP() << "the agent library is not built, so rvsh has no agent to talk to";
#else
        // A skip or a failed assertion inside start_agent returns only from that function. This
        // call has to stay the last step of SetUp, since anything placed after it would still run.
        if (GetParam() == where::agent) start_agent();
#endif
    }
    // Also reached in the embedded variant and after a skipped SetUp, where agent was never
    // started.
    void TearDown() override { rig::stop_agent(agent); }

    void start_agent() {
        if (rig::rvagent_path().empty()) GTEST_SKIP() << "rvagent is not built";
        agent = rig::agent_in(dir.path);
        socket = agent.socket;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the agent starts. The sleeper stays alive for the memory test. The other service
        // prints a line and exits with 3, and without a restart it ends just once for the exit log
        // test.
        std::ofstream(agent.config) << "[agent]\nsocket_mode = 0o600\n\n"
                                       "[[service]]\nname = \"rvsh-sleeper\"\ncommand = [\"sleep\", \"600\"]\nuuid = 7\n\n"
                                       "[[service]]\nname = \"rvsh-exit3\"\ncommand = \"echo exiting; exit 3\"\nuuid = 8\n"
                                       "restart = \"never\"\n";
        std::string err;
        ASSERT_TRUE(rig::start_agent(agent, err)) << err;
    }

    // Runs a command line through rvsh with the real library; skips when its handler is not there.
    shtest::result sh(const std::string &line, std::vector<std::string> options = {}) {
        // Extra options go after the agent selection and before "-c", so {"--vdc", "2"} reaches
        // the shell as an option and not as part of the command line.
        std::vector<std::string> argv = {shtest::rvsh_path(), "--library", shtest::real_library()};
        if (GetParam() == where::embedded) argv.push_back("--embedded");
        else argv.insert(argv.end(), {"--socket", socket});
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-c", line});
        return shtest::run(argv, {}, "", std::chrono::seconds(120));
    }

    // Holds the agent's files. Members are destroyed in reverse order, so the directory is
    // declared first to outlast the agent that uses it.
    shtest::temp_dir dir;
    std::string socket;
    rig::agent_process agent;
};

// Fails the test, and does not skip it, when the handler is absent. The argument must be a string
// literal because it is joined to the message at compile time. As a fatal assertion it returns
// from the function that uses it.
#define NEEDS(handler)                                                                                                 \
    ASSERT_TRUE(library_has(handler)) << "librunview.so exports no " handler

TEST_P(Host, ProcessTableListsAProcessWeStartedAndJsonCarriesTheSame) {
    NEEDS("runview_cli_show_proc");
    marked_process p;
    shtest::result r = sh("show processes");
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = rows_of(r.out);
    const auto *row = row_with(rows, std::to_string(p.pid));
    ASSERT_NE(row, nullptr) << r.out;
    EXPECT_EQ(row->back(), p.name);
    EXPECT_EQ((*row)[1], "S");
    EXPECT_NE(r.out.find("State: R(runnable), S(sleeping), Z(defunct)"), std::string::npos);

    shtest::result j = sh("show processes | json");
    ASSERT_EQ(j.status, 0) << j.err;
    json doc = json::parse(j.out);
    std::map<std::string, std::string> names;
    for (const json &x : doc["processes"]) {
        if (x["pid"].is_number()) names[std::to_string(x["pid"].get<int64_t>())] = x["process"];
    }
    EXPECT_EQ(names[std::to_string(p.pid)], p.name);
    // Rows present in both listings agree on their name, but for the few processes that changed
    // it in between (kernel workers rename themselves with their work; a program may exec).
    size_t common = 0, same = 0;
    for (const auto &t : rows) {
        auto it = names.find(t[0]);
        if (it == names.end() || t.size() < 7) continue;
        ++common;
        // The text's last word: names may hold blanks.
        const std::string &n = it->second;
        same += n.size() >= t.back().size() && n.compare(n.size() - t.back().size(), t.back().size(), t.back()) == 0;
    }
    EXPECT_GT(common, rows.size() / 2);
    EXPECT_GE(same * 10, common * 9) << same << " of " << common;
}

TEST_P(Host, ProcessCpuTablesEndWithTheSummary) {
    NEEDS("runview_cli_show_proc_cpu");
    marked_process p;
    shtest::result r = sh("show processes cpu");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = rows_of(r.out);
    const auto *row = row_with(rows, std::to_string(p.pid));
    ASSERT_NE(row, nullptr) << r.out;
    EXPECT_EQ(row->back(), p.name);
    EXPECT_NE(r.out.find("CPU util  :"), std::string::npos);
    EXPECT_NE(r.out.find("Please note that only processes from the requested vdc are shown above"), std::string::npos);

    shtest::result s = sh("show processes cpu sort");
    ASSERT_EQ(s.status, 0) << s.err;
    // Starts above any possible share, so the first row passes. From then on each share may equal
    // the previous one but not exceed it.
    double last = 1e9;
    for (const auto &t : rows_of(s.out)) {
        double share = std::stod(t[4]); // "12.34%"
        EXPECT_LE(share, last + 1e-9) << "not sorted by the 1-second share";
        last = share;
    }

    shtest::result j = sh("show processes cpu", {"--json"});
    json doc = json::parse(j.out);
    const json &util = doc["cpu_util"][0];
    // The three shares should make up the whole. The bounds leave room for rounding: 33.33 three
    // times gives 99.99 and passes.
    double sum = util["user"].get<double>() + util["kernel"].get<double>() + util["idle"].get<double>();
    EXPECT_GT(sum, 99.0);
    EXPECT_LE(sum, 100.01);
    bool found = false;
    for (const json &x : doc["processes_cpu"]) found = found || (x["pid"] == p.pid && x["process"] == p.name);
    EXPECT_TRUE(found);
}

TEST_P(Host, MemoryTotalIsTheSumOfTheRows) {
    NEEDS("runview_cli_show_proc_mem");
    marked_process p;
    shtest::result r = sh("show processes memory");
    ASSERT_EQ(r.status, 0) << r.err;
    uint64_t sum = 0;
    auto rows = rows_of(r.out);
    for (const auto &t : rows) sum += std::stoull(t[1]);
    size_t at = r.out.find("All processes: MemAlloc = ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(std::stoull(r.out.substr(at + 26)), sum);
    const auto *row = row_with(rows, std::to_string(p.pid));
    ASSERT_NE(row, nullptr);

    json doc = json::parse(sh("show processes memory | json").out);
    bool found = false;
    for (const json &x : doc["processes_memory"]) {
        if (x["pid"] != p.pid) continue;
        found = true;
        EXPECT_EQ(x["mem_alloc"].get<uint64_t>(), std::stoull((*row)[1])) << "a paused process keeps its size";
        EXPECT_EQ(x["process"], p.name);
    }
    EXPECT_TRUE(found);

    shtest::result phys = sh("show processes memory physical");
    // An empty table (the agent inside rvsh has no services, and the host may run none of the
    // listed names) is said so, with status 1.
    bool any_row = false;
    for (const std::string &l : shtest::lines(phys.out)) any_row = any_row || (!l.empty() && std::isdigit(static_cast<unsigned char>(l[0])));
    EXPECT_EQ(phys.status, any_row ? 0 : 1) << phys.out;
    EXPECT_EQ(phys.out.rfind("Pid        Virtual    Physical   RSS        NAME", 0), 0u) << phys.out;
    if (GetParam() == where::agent) {
        // The managed service found by its uuid.
        json pdoc = json::parse(sh("show processes memory physical | json").out);
        bool sleeper = false;
        for (const json &x : pdoc["processes_memory_physical"]) sleeper = sleeper || x["process"] == "rvsh-sleeper";
        EXPECT_TRUE(sleeper) << pdoc.dump();
    }
}

TEST_P(Host, SystemResourcesMatchProc) {
    NEEDS("runview_show_system_statistics");
    shtest::result r = sh("show system resources");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shtest::count_of(r.out, "\tCPU"), static_cast<size_t>(cpu_count()));
    EXPECT_NE(r.out.find("Memory usage:   " + std::to_string(meminfo("MemTotal")) + "K total"), std::string::npos)
        << r.out;
    json doc = json::parse(sh("show system resources | json").out);
    EXPECT_EQ(doc["memory_usage"][0]["total_kb"].get<uint64_t>(), meminfo("MemTotal"));
    EXPECT_EQ(doc["cpu_states_per_cpu"].size(), static_cast<size_t>(cpu_count()));
    const json &mem = doc["memory_usage"][0];
    // Free memory changes from one moment to the next, so it is not compared with /proc. What must
    // hold is that used and free add up to the total within one document.
    EXPECT_EQ(mem["used_kb"].get<uint64_t>() + mem["free_kb"].get<uint64_t>(), mem["total_kb"].get<uint64_t>());
}

TEST_P(Host, RepeatingReportEndsOnInterrupt) {
    NEEDS("runview_show_system_statistics");
    std::vector<std::string> argv = {shtest::rvsh_path(), "--library", shtest::real_library()};
    if (GetParam() == where::embedded) argv.push_back("--embedded");
    else argv.insert(argv.end(), {"--socket", socket});
    argv.insert(argv.end(), {"show", "system", "resources", "interval", "1"});
    shtest::running p = shtest::start(argv);
    // A second "Load average" proves that the report repeats. Interrupting after the first one
    // could not tell it from a single report.
    ASSERT_TRUE(shtest::eventually(
        [&] { return shtest::count_of(shtest::read_file(p.out_path), "Load average") >= 2; }, std::chrono::seconds(60)));
    ::kill(p.pid, SIGINT);
    // 130 is 128 plus 2, the number of SIGINT, following the shell convention for a command ended
    // by a signal.
    EXPECT_EQ(shtest::wait_for(p), 130);
    EXPECT_NE(shtest::read_file(p.out_path).find("[show system resources every 1 second(s), ctrl-c to exit]"),
              std::string::npos);
}

TEST_P(Host, ModuleResourcesOfThisHostsSlot) {
    NEEDS("runview_show_system_statistics_module_all");
    NEEDS("runview_show_system_statistics_module");
    for (const char *line : {"show system resources module all", "show system resources module 1"}) {
        SCOPED_TRACE(line);
        shtest::result r = sh(line);
        ASSERT_EQ(r.status, 0) << r.err;
        json doc = json::parse(sh(std::string(line) + " | json").out);
        ASSERT_EQ(doc["module_memory"].size(), 1u);
        // Figures written as text are numbers in the document.
        EXPECT_EQ(doc["module_memory"][0]["module"], 1);
        EXPECT_EQ(doc["module_memory"][0]["total_kb"], meminfo("MemTotal"));
        for (const char *key : {"module", "cpu_5sec", "cpu_1min", "cpu_5min"})
            EXPECT_TRUE(doc["module_cpu"][0][key].is_number_integer()) << key << " " << doc;
        EXPECT_NE(r.out.find("  CPU utilization:  Module  5 seconds  1 minute  5 minutes"), std::string::npos);
    }
    shtest::result r = sh("show system resources module 2");
    EXPECT_EQ(r.status, 1);
}

TEST_P(Host, AnswersEmptyForWantOfSomethingSaySoAndFail) {
    NEEDS("runview_cli_show_proc_log_pid");
    struct empty_case {
        const char *line;
        const char *note;
    } cases[] = {
        {"show processes log pid 2147483646", "% the exit log has no entry for pid 2147483646 in this VDC\n"},
        {"show processes log pid 2147483646 | json", "\"% the exit log has no entry for pid 2147483646 in this VDC\""},
        {"show processes memory physical",
         "% none of the services the physical table lists (by uuid and by name) runs on this host: nothing to show\n"},
    };
    for (const empty_case &c : cases) {
        SCOPED_TRACE(c.line);
        shtest::result r = sh(c.line);
        if (r.status == 0 && std::string(c.line).find("physical") != std::string::npos) continue; // it has them
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(c.note), std::string::npos) << r.out;
    }
    // Figures from the agent's own history: the agent inside rvsh has only just started.
    for (const char *line : {"show processes cpu history", "show system resources module all"}) {
        SCOPED_TRACE(line);
        shtest::result r = sh(line);
        EXPECT_EQ(r.status, 0) << r.err;
        bool noted = r.err.find("% the agent inside rvsh started ") != std::string::npos;
        EXPECT_EQ(noted, GetParam() == where::embedded) << r.err;
    }
}

TEST_P(Host, PipedLinesFailWhenOneFails) {
    std::vector<std::string> argv = {shtest::rvsh_path(), "--library", shtest::real_library()};
    if (GetParam() == where::embedded) argv.push_back("--embedded");
    else argv.insert(argv.end(), {"--socket", socket});
    struct piped_case {
        const char *lines;
        int status;
    } cases[] = {
        {"show processes | count\nshow system resources | count\n", 0},
        {"show bogus\nshow processes | count\n", 2},
        {"show processes | count\nshow processes log pid 2147483646\nshow processes | count\n", 1},
    };
    for (const piped_case &c : cases) {
        SCOPED_TRACE(c.lines);
        shtest::result r = shtest::run(argv, {}, c.lines, std::chrono::seconds(120));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
    }
}

// Slot 1 and slot 9 are refused with different messages. Both are looked for on standard output,
// not on standard error.
TEST_P(Host, CpuOfAModuleRefusesTheSupervisorsSlot) {
    NEEDS("runview_cli_show_proc_cpu_module");
    shtest::result r = sh("show processes cpu module 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Not a valid LC module number"), std::string::npos) << r.out;
    r = sh("show processes cpu module 9");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("invalid module number 9"), std::string::npos) << r.out;
}

TEST_P(Host, CpuHistoryGraphsAndData) {
    NEEDS("runview_cli_show_proc_cpu_hist");
    shtest::result r = sh("show processes cpu history");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("CPU% per second (last 60 seconds)"), std::string::npos);
    EXPECT_NE(r.out.find("CPU% per hour (last 72 hours)"), std::string::npos);
    json doc = json::parse(sh("show processes cpu history data | json").out);
    ASSERT_EQ(doc["cpu_history"].size(), 60u);
    for (const json &x : doc["cpu_history"]) {
        EXPECT_GE(x["cpu_percent"].get<int>(), 0);
        EXPECT_LE(x["cpu_percent"].get<int>(), 100);
    }
}

TEST_P(Host, InternalSnapshots) {
    NEEDS("runview_cli_show_internal_proc_mem");
    shtest::result r = sh("show system internal processes memory");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("COMMAND"), std::string::npos) << r.out;
    // Checked only now, so that the memory half above still runs when just the cpu handler is
    // absent.
    NEEDS("runview_cli_show_internal_proc_cpu");
    // top's own output: its summary, then the busiest processes under its column heading.
    r = sh("show system internal processes cpu");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("load average"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("COMMAND"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_P(Host, ExitLogListingsAndClearing) {
    NEEDS("runview_cli_show_proc_log");
    NEEDS("runview_cli_show_proc_log_details");
    NEEDS("runview_cli_clear_proc_log_all");
    for (const char *line : {"show processes log", "show processes log vdc-all"}) {
        shtest::result r = sh(line);
        EXPECT_EQ(r.status, 0) << line << r.err;
        EXPECT_NE(r.out.find("Log-create-time"), std::string::npos) << line << r.out;
    }
    if (GetParam() == where::agent) {
        // The service that exits with 3 leaves an entry with its log file.
        ASSERT_TRUE(shtest::eventually([&] { return sh("show processes log").out.find("rvsh-exit3") != std::string::npos; }));
        json doc = json::parse(sh("show processes log | json").out);
        ASSERT_GE(doc["process_log"].size(), 1u);
        const json &entry = doc["process_log"][0];
        EXPECT_EQ(entry["process"], "rvsh-exit3");
        EXPECT_EQ(entry["normal_exit"], "N");
        std::string pid = std::to_string(entry["pid"].get<int>());
        shtest::result details = sh("show processes log details");
        EXPECT_NE(details.out.find("Exit status: 3"), std::string::npos) << details.out;
        shtest::result by_pid = sh("show processes log pid " + pid);
        EXPECT_NE(by_pid.out.find("exiting"), std::string::npos) << by_pid.out;
    }
    shtest::result pid_clear = sh("clear processes log pid 4242");
    shtest::result all = sh("clear processes log all");
    shtest::result every = sh("clear processes log vdc-all");
    int expect = 0; // the agent is this user's own, which may clear
    EXPECT_EQ(pid_clear.status, expect) << pid_clear.out << pid_clear.err;
    EXPECT_EQ(all.status, expect) << all.out << all.err;
    EXPECT_EQ(every.status, expect) << every.out << every.err;
    if (expect == 0) {
        EXPECT_EQ(sh("show processes log").out.find("rvsh-exit3"), std::string::npos);
    }
}

TEST_P(Host, TargetVdcChecks) {
    NEEDS("runview_cli_show_proc");
    // The same request has two outcomes: by default it reports the missing vdc and succeeds, but
    // with the shell set to vdc 2 it is refused with status 1.
    shtest::result r = sh("show processes vdc 3");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("vdc-id 3 not created"), std::string::npos) << r.out;
    r = sh("show processes vdc 3", {"--vdc", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Bad vdc-id: 3. Only current vdc supported"), std::string::npos) << r.out;
}

TEST_P(Host, WithoutAQueueTheLibraryBindsOnePerExchange) {
    NEEDS("runview_cli_show_proc");
    marked_process p;
    shtest::result r = sh("show processes", {"--no-queue"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(row_with(rows_of(r.out), std::to_string(p.pid)), nullptr) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_P(Host, SeveralCommandsFromStandardInputShareTheShellsAgent) {
    NEEDS("runview_cli_show_proc");
    NEEDS("runview_show_system_statistics");
    std::vector<std::string> argv = {shtest::rvsh_path(), "--library", shtest::real_library()};
    if (GetParam() == where::embedded) argv.push_back("--embedded");
    else argv.insert(argv.end(), {"--socket", socket});
    // Without "-c" the shell reads its commands from standard input, one per line. The exact
    // counts below show that each command ran once.
    shtest::result r = shtest::run(argv, {}, "show processes\nshow system resources\nshow processes\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shtest::count_of(r.out, "State: R(runnable)"), 2u) << r.out;
    EXPECT_EQ(shtest::count_of(r.out, "Memory usage:"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Agents, Host, testing::Values(where::embedded, where::agent),
                         [](const testing::TestParamInfo<where> &i) {
                             // These names become part of the test names, where GoogleTest accepts
                             // only letters, digits and underscores, so the texts of PrintTo with
                             // their blank would not do.
                             return i.param == where::embedded ? std::string("Embedded") : std::string("Rvagent");
                         });

// ctrl-c in the interactive shell during the real repeating report, with the embedded agent
// kept by the shell.
TEST(HostInteractive, CtrlCDuringSystemResourcesInterval) {
#ifndef RVSH_HAVE_AGENT
    GTEST_SKIP() << "the agent library is not built";
#endif
    ASSERT_TRUE(library_has("runview_show_system_statistics"));
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    shtest::tmux_session s("env RVSH_HISTFILE= " + shtest::rvsh_path() + " --embedded --library " + shtest::real_library());
    ASSERT_TRUE(s.shows("rvsh#")) << s.screen();
    s.keys("show system resources interval 1", true);
    s.keys("Enter");
    ASSERT_TRUE(shtest::eventually([&] { return shtest::count_of(s.screen(), "Memory usage:") >= 2; }, std::chrono::seconds(60)))
        << s.screen();
    s.keys("C-c");
    ASSERT_TRUE(shtest::eventually([&] {
        // The captured screen can end in empty rows, which are dropped to reach the last written
        // line. It must equal the bare prompt; a prompt followed by typed text does not count.
        std::vector<std::string> l = shtest::lines(s.screen());
        while (!l.empty() && l.back().empty()) l.pop_back();
        return !l.empty() && l.back() == "rvsh#";
    })) << s.screen();
    // Counted only once the prompt is back, when the interrupted report can add no more passes.
    // The next command must then add exactly one, which shows that the shell still works after the
    // interrupt.
    size_t passes = shtest::count_of(s.screen(), "Memory usage:");
    s.keys("show system resources", true);
    s.keys("Enter");
    EXPECT_TRUE(shtest::eventually([&] { return shtest::count_of(s.screen(), "Memory usage:") == passes + 1; }))
        << s.screen();
}

} // namespace
