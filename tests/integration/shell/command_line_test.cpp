// Command lines through rvsh: every command of the table reaches its handler with its cmd_id and
// parameters; every bad line gets its message and status 2 before any handler runs; '?' help.
#include "process.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

using shtest::run;

// A test name from a command line: its letters and digits, the rest as '_'.
std::string name_of(const std::string &line, size_t index) {
    std::string out;
    // The cast matters because isalnum is undefined for a negative char, which a plain char may
    // hold. GoogleTest takes only letters, digits and underscores in a parameterized test's name,
    // so "show processes vdc 3" at index 1 becomes show_processes_vdc_3_1.
    for (char c : line) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    // The index keeps names apart where the text does not: a bad case is named after its last
    // argument alone, and several of those end in "processes".
    return out + "_" + std::to_string(index);
}

shtest::result rvsh(std::vector<std::string> words, const std::vector<std::string> &env = {}) {
    std::vector<std::string> argv = {shtest::rvsh_path(), "--library", shtest::stand_in_library()};
    // The words follow the library option, so a test may put further options such as --no-queue,
    // --json or --vdc in front of its command.
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv, env);
}

// The stand-in handlers say on the console what context they were given.
std::string context_line(const std::string &out) {
    // Takes the first line that has "ctx " at its very start; rfind with position 0 tests the
    // prefix without searching the rest of the line.
    for (const std::string &l : shtest::lines(out)) {
        if (l.rfind("ctx ", 0) == 0) return l;
    }
    // An empty result means that no handler reported a context, which the help tests use as proof
    // that none ran.
    return std::string();
}

// One row of the mapping table: a line as typed and the context its handler must report. A handler
// serves several rows, so its name alone does not tell which form of a command was recognised.
struct mapping_case {
    const char *line;
    const char *handler;
    // A vdc may change the id or leave it alone: "show processes" is 8 and becomes 9 with a vdc,
    // while "show processes cpu sort" stays 3 and only gains a parameter.
    unsigned cmd_id;
    // Pairs are joined by commas. In "301924369:2,3:5" the module parameter holds slot 2 and
    // parameter 3 holds VDC 5; an empty string means no parameters at all.
    const char *params; // id:value in the order stored
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// mapping_case. Failures then show the command line instead of the bytes of the struct.
void PrintTo(const mapping_case &c, std::ostream *os) { *os << c.line; }

class CommandMapping : public testing::TestWithParam<mapping_case> {};

TEST_P(CommandMapping, ReachesItsHandlerWithItsContext) {
    const mapping_case &c = GetParam();
    shtest::result r = rvsh({"-c", c.line});
    std::string ctx = context_line(r.out);
    // The space after the name is part of the check: runview_cli_show_proc is also the beginning
    // of runview_cli_show_proc_cpu and would match it otherwise.
    EXPECT_NE(ctx.find(std::string("handler=") + c.handler + " "), std::string::npos) << ctx << r.err;
    // Spaces on both sides keep id 2 from matching 20 or 12.
    EXPECT_NE(ctx.find(" cmd_id=" + std::to_string(c.cmd_id) + " "), std::string::npos) << ctx;
    // Skips the 8 characters of " params=" and compares everything up to the end of the line, so a
    // surplus parameter or a changed order fails too. This needs params to be the last field of
    // the context line; a new field has to go before it.
    EXPECT_EQ(ctx.substr(ctx.find(" params=") + 8), c.params) << ctx;
    EXPECT_NE(ctx.find(" rx=yes"), std::string::npos) << ctx;
}

// PARAM_PID 1, PARAM_INTERVAL 2, PARAM_VDC 3, PARAM_MODULE 4, PARAM_PHYSICAL 6,
// PARAM_HISTORY_DATA 7, PARAM_CPU_MODULE 0x11FF0011 = 301924369.
INSTANTIATE_TEST_SUITE_P(
    EveryCommand, CommandMapping,
    testing::Values(mapping_case{"show processes", "runview_cli_show_proc", 8, ""},
                    mapping_case{"show processes vdc 3", "runview_cli_show_proc", 9, "3:3"},
                    mapping_case{"show processes cpu", "runview_cli_show_proc_cpu", 2, ""},
                    mapping_case{"show processes cpu vdc 2", "runview_cli_show_proc_cpu", 7, "3:2"},
                    mapping_case{"show processes cpu sort", "runview_cli_show_proc_cpu", 3, ""},
                    mapping_case{"show processes cpu sort vdc 65535", "runview_cli_show_proc_cpu", 3, "3:65535"},
                    mapping_case{"show processes cpu module 2", "runview_cli_show_proc_cpu_module", 4, "301924369:2"},
                    mapping_case{"show processes cpu module 2 vdc 5", "runview_cli_show_proc_cpu_module", 4,
                                 "301924369:2,3:5"},
                    mapping_case{"show processes cpu history", "runview_cli_show_proc_cpu_hist", 12, ""},
                    mapping_case{"show processes cpu history data", "runview_cli_show_proc_cpu_hist", 12, "7:1"},
                    mapping_case{"show processes memory", "runview_cli_show_proc_mem", 5, ""},
                    mapping_case{"show processes memory vdc 2", "runview_cli_show_proc_mem", 6, "3:2"},
                    mapping_case{"show processes memory physical", "runview_cli_show_proc_mem", 5, "6:1"},
                    mapping_case{"show processes log", "runview_cli_show_proc_log", 10, ""},
                    mapping_case{"show processes log vdc 4", "runview_cli_show_proc_log", 11, "3:4"},
                    mapping_case{"show processes log vdc-all", "runview_cli_show_proc_log_vdc_all", 13, ""},
                    mapping_case{"show processes log pid 42", "runview_cli_show_proc_log_pid", 14, "1:42"},
                    mapping_case{"show processes log pid 42 vdc 3", "runview_cli_show_proc_log_pid", 14, "1:42,3:3"},
                    mapping_case{"show processes log pid 2147483647", "runview_cli_show_proc_log_pid", 14,
                                 "1:2147483647"},
                    mapping_case{"show processes log details", "runview_cli_show_proc_log_details", 15, ""},
                    mapping_case{"show processes log details vdc 2", "runview_cli_show_proc_log_details", 15, "3:2"},
                    mapping_case{"clear processes log pid 9", "runview_cli_clear_proc_log_pid", 16, "1:9"},
                    mapping_case{"clear processes log pid 9 vdc 2", "runview_cli_clear_proc_log_pid", 16, "1:9,3:2"},
                    mapping_case{"clear processes log all", "runview_cli_clear_proc_log_all", 17, ""},
                    mapping_case{"clear processes log all vdc 7", "runview_cli_clear_proc_log_all", 17, "3:7"},
                    mapping_case{"clear processes log vdc-all", "runview_cli_clear_proc_log_vdc_all", 18, ""},
                    mapping_case{"show system resources", "runview_show_system_statistics", 19, ""},
                    mapping_case{"show system resources module 3", "runview_show_system_statistics_module", 20, "4:3"},
                    mapping_case{"show system resources module all", "runview_show_system_statistics_module_all", 21,
                                 ""},
                    mapping_case{"show system resources module all interval 86400",
                                 "runview_show_system_statistics_module_all", 21, "2:86400"},
                    mapping_case{"show system resources module 3 interval 10", "runview_show_system_statistics_module",
                                 20, "4:3,2:10"},
                    mapping_case{"show system internal processes memory", "runview_cli_show_internal_proc_mem", 23, ""},
                    // Unique prefixes stand for their keywords; an exact keyword beats a longer one.
                    mapping_case{"sh pro c mod 2 v 5", "runview_cli_show_proc_cpu_module", 4, "301924369:2,3:5"},
                    mapping_case{"sh sys int p m", "runview_cli_show_internal_proc_mem", 23, ""},
                    mapping_case{"sh p l vdc 2", "runview_cli_show_proc_log", 11, "3:2"},
                    // Abbreviations that kept their meaning when start, stop and show services came.
                    mapping_case{"sh sy r", "runview_show_system_statistics", 19, ""},
                    mapping_case{"sh p l vdc-", "runview_cli_show_proc_log_vdc_all", 13, ""},
                    mapping_case{"c p l a", "runview_cli_clear_proc_log_all", 17, ""},
                    mapping_case{"show system resources module a", "runview_show_system_statistics_module_all", 21,
                                 ""}),
    [](const testing::TestParamInfo<mapping_case> &i) { return name_of(i.param.line, i.index); });

// The first call hands over five separate arguments, the second a single string the shell must
// split itself.
TEST(CommandLine, WordsAsArgumentsAndWithDashCAreTheSame) {
    shtest::result a = rvsh({"show", "processes", "cpu", "vdc", "2"});
    shtest::result b = rvsh({"-c", "show processes cpu vdc 2"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out, b.out);
    // Two empty outputs would also be equal, so this makes sure a handler ran, and that it was the
    // vdc form (7) and not the plain one (2).
    EXPECT_NE(context_line(a.out).find("cmd_id=7"), std::string::npos);
}

TEST(CommandLine, ExitStatusIsTheHandlersResult) {
    EXPECT_EQ(rvsh({"clear", "processes", "log", "all"}).status, 7);
    EXPECT_EQ(rvsh({"show", "processes"}).status, 0);
}

// Checks the context with the queue switched off and, when the agent library is built in, the
// default as well. The two fields change together: no queue goes with on_sup=0, a queue with
// on_sup=1.
TEST(CommandLine, NoQueueLeavesTheContextWithoutQueueAndOffTheSupervisorPath) {
    std::string ctx = context_line(rvsh({"--no-queue", "show", "processes"}).out);
    EXPECT_NE(ctx.find(" on_sup=0 "), std::string::npos) << ctx;
    EXPECT_NE(ctx.find(" queue=no "), std::string::npos) << ctx;
#ifdef RVSH_HAVE_AGENT
    // With an agent to bind to, the shell holds a queue for the command by default.
    ctx = context_line(rvsh({"show", "processes"}).out);
    EXPECT_NE(ctx.find(" queue=yes "), std::string::npos) << ctx;
    EXPECT_NE(ctx.find(" on_sup=1 "), std::string::npos) << ctx;
#endif
}

// The arguments are kept as a list, not as one line, because some cases are about how they are
// divided: -c together with loose words, or an option before the command.
struct bad_case {
    std::vector<std::string> args;
    std::vector<std::string> message; // pieces the message holds, in order
};

// Found by GoogleTest in the same way as the one for mapping_case; it joins the arguments with
// spaces, so their boundaries do not show in the output.
void PrintTo(const bad_case &c, std::ostream *os) {
    for (const std::string &a : c.args) *os << a << ' ';
}

class BadCommandLine : public testing::TestWithParam<bad_case> {};

// Checks three things for each bad line: status 2, the message on standard error, and nothing on
// standard output. The last one shows that the line was refused as a whole before a command began.
TEST_P(BadCommandLine, GetsItsMessageAndStatus2BeforeAnyHandler) {
    const bad_case &c = GetParam();
    shtest::result r = rvsh(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    size_t at = 0;
    for (const std::string &piece : c.message) {
        // The search goes on from where the last piece was found, so a piece may not stand before
        // the one listed ahead of it. For slot 0, "1 to 255" must come after "0 is out of range ".
        at = r.err.find(piece, at);
        // Stops at the first missing piece, since at is then npos and gives no place to go on
        // from.
        ASSERT_NE(at, std::string::npos) << "missing: " << piece << "\nstderr: " << r.err;
    }
    EXPECT_EQ(r.out, "") << "a handler ran";
}

INSTANTIATE_TEST_SUITE_P(
    Messages, BadCommandLine,
    testing::Values(
        bad_case{{"-c", "foo"}, {"unknown word \"foo\" (allowed: clear, restart, show, start, stop, terminal)"}},
        bad_case{{"show", "procs"}, {"unknown word \"procs\" after \"show\" (allowed: agent, cores, logging, processes, services, system, tech-support, version)"}},
        bad_case{{"show"}, {"incomplete command \"show\" (allowed next: agent, cores, logging, processes, services, system, tech-support, version)"}},
        bad_case{{"-c", "st service x"}, {"ambiguous word \"st\" (matches: start, stop)"}},
        bad_case{{"-c", "restart service"},
                 {"incomplete command \"restart service\" (allowed next: a service name of 1 to 48 characters)"}},
        bad_case{{"-c", "stop service " + std::string(49, 'n')}, {"is not a service name for \"stop service\""}},
        bad_case{{"-c", "restart service a b"}, {"unknown word \"b\" after \"restart service a\""}},
        bad_case{{"-c", "restart service a | watch 1"}, {"\"| watch\" repeats show commands only"}},
        bad_case{{"-c", "show services | section x"}, {"\"show services\" has no sections"}},
        bad_case{{"-c", "show processes cpu module"},
                 {"incomplete command \"show processes cpu module\" (allowed next: a slot number from 1 to 255)"}},
        bad_case{{"-c", "show processes cpu module 256"},
                 {"256 is out of range for \"show processes cpu module\" (allowed: a slot number from 1 to 255)"}},
        bad_case{{"-c", "show processes cpu module 0"}, {"0 is out of range ", "1 to 255"}},
        bad_case{{"-c", "show processes cpu module x"},
                 {"unknown word \"x\" after \"show processes cpu module\" (allowed: a slot number from 1 to 255)"}},
        bad_case{{"-c", "show system resources module x"}, {"allowed: all, or a slot number from 1 to 255"}},
        bad_case{{"-c", "show processes log pid 0"}, {"0 is out of range ", "a process id from 1 to 2147483647"}},
        bad_case{{"-c", "show processes log pid 99999999999"}, {"99999999999 is out of range"}},
        bad_case{{"-c", "show processes log pid 12ab"}, {"\"12ab\" is not a process id"}},
        bad_case{{"-c", "show processes vdc 0"}, {"0 is out of range for \"vdc\" (allowed: a VDC id from 1 to 65535)"}},
        bad_case{{"-c", "show processes vdc 65536"}, {"65536 is out of range for \"vdc\""}},
        bad_case{{"-c", "show processes vdc"}, {"\"vdc\" needs a VDC id (allowed: a VDC id from 1 to 65535)"}},
        bad_case{{"-c", "show system resources interval 0"}, {"allowed: an interval in seconds from 1 to 86400"}},
        bad_case{{"-c", "show system resources interval 86401"}, {"86401 is out of range for \"interval\""}},
        bad_case{{"-c", "show system resources interval"}, {"\"interval\" needs an interval in seconds"}},
        bad_case{{"-c", "show processes log vd"}, {"ambiguous word \"vd\" after \"show processes log\" (matches: vdc-all, vdc)"}},
        bad_case{{"-c", "show processes vdc 1 vdc 2"}, {"\"vdc\" given twice"}},
        bad_case{{"-c", "show processes vdc 2 cpu"}, {"unknown word \"cpu\" after \"show processes vdc 2\""}},
        bad_case{{"-c", "show processes log vdc-all vdc 2"}, {"unknown word \"vdc\" after \"show processes log vdc-all\""}},
        bad_case{{"-c", "show system resources vdc 2"}, {"unknown word \"vdc\" ", "(allowed: interval, module, the end"}},
        bad_case{{"-c", "show processes memory physical vdc 2"}, {"unknown word \"vdc\""}},
        bad_case{{"-c", "show processes | bogus"}, {"unknown filter \"bogus\" (allowed: begin, count, exclude, include, json, last, no-more, section, watch)"}},
        bad_case{{"-c", "show processes |"}, {"\"|\" needs a filter"}},
        bad_case{{"-c", "show processes | include"}, {"\"include\" needs a regular expression"}},
        bad_case{{"-c", "show processes | exclude a("}, {"bad regular expression \"a(\" for \"exclude\""}},
        bad_case{{"-c", "show processes | json | count"}, {"\"json\" cannot be combined"}},
        bad_case{{"--json", "show", "processes", "|", "count"}, {"\"--json\" cannot be combined"}},
        bad_case{{"-c", "show processes | count | include x"}, {"\"count\" must be the last line filter"}},
        bad_case{{"-c", "show processes | count extra"}, {"unexpected \"extra\" after \"| count\""}},
        bad_case{{"-c", "| json"}, {"no command given"}},
        // An abbreviation of several keywords is refused with every candidate, none preferred.
        bad_case{{"-c", "show s"}, {"ambiguous word \"s\" after \"show\" (matches: system, services)"}},
        bad_case{{"-c", "s p"}, {"ambiguous word \"s\" (matches: show, start, stop)"}},
        // The line again, a caret under the word at fault, then why.
        bad_case{{"-c", "show processes bogus"}, {"      show processes bogus\n                     ^\nrvsh: unknown word"}},
        bad_case{{"-c", "show  processes  cpu  modul"},
                 {"      show  processes  cpu  modul\n" + std::string(34, ' ') + "^\nrvsh: incomplete"}},
        bad_case{{"-c", "show processes | bogus x"}, {"      show processes | bogus x\n                       ^\nrvsh: unknown filter"}},
        bad_case{{"-c", "show \"processes"}, {"unterminated quote"}},
        bad_case{{"--vdc", "0", "show", "processes"}, {"--vdc: Value 0 not in range 1 to 65535"}},
        bad_case{{"--vdc", "x", "show", "processes"}, {"--vdc"}},
        bad_case{{"--bogus", "show", "processes"}, {"--bogus"}},
        bad_case{{"-c", "show processes", "show"}, {"either with -c or as words"}}),
    [](const testing::TestParamInfo<bad_case> &i) { return name_of(i.param.args.back(), i.index); });

// Here the question mark is a word of its own, so the help covers everything that may follow "show
// processes", including the end of the line (<cr>) and a filter (|).
TEST(Help, QuestionMarkListsTheNextWordsWithTheirHelp) {
    shtest::result r = rvsh({"show", "processes", "?"});
    EXPECT_EQ(r.status, 0);
    for (const char *w : {"cpu ", "log ", "memory ", "vdc ", "<cr> ", "| "}) {
        // The two spaces in front and the one behind match a word as an entry of the list, not as
        // part of another entry's help text.
        EXPECT_NE(r.out.find(std::string("  ") + w), std::string::npos) << w << "\n" << r.out;
    }
    EXPECT_NE(r.out.find("Memory of each process"), std::string::npos);
    EXPECT_EQ(context_line(r.out), "") << "help runs no handler";
}

TEST(Help, AtAnyPoint) {
    struct {
        const char *line;
        std::vector<const char *> listed;
        std::vector<const char *> not_listed;
    } cases[] = {
        {"?", {"show", "clear", "exit", "quit"}, {"<cr>"}},
        {"e?", {"exit"}, {"show", "quit"}},
        {"show ?", {"processes"}, {"exit", "quit"}},
        {"show processes c?", {"cpu"}, {"log", "memory"}},
        {"sh pro lo ?", {"details", "pid", "vdc", "vdc-all", "<cr>"}, {"cpu"}},
        {"show processes cpu module ?", {"<slot>", "from 1 to 255"}, {"<cr>"}},
        {"show system resources module ?", {"all", "<slot>"}, {}},
        {"show processes vdc ?", {"<vdc>", "from 1 to 65535"}, {}},
        {"show processes | ?", {"count", "exclude", "include", "json"}, {}},
        {"show processes | include ?", {"<regex>"}, {}},
        {"show processes | include x ?", {"<cr>", "|"}, {}},
        {"show bogus ?", {"unknown word \"bogus\""}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        shtest::result r = rvsh({"-c", c.line});
        EXPECT_EQ(r.status, 0);
        for (const char *w : c.listed) EXPECT_NE(r.out.find(w), std::string::npos) << r.out;
        for (const char *w : c.not_listed) EXPECT_EQ(r.out.find(std::string("  ") + w + " "), std::string::npos) << r.out;
    }
}

// With neither -c nor words the shell reads its commands from standard input. The bad line stands
// in the middle on purpose: the one after it must still run.
TEST(CommandLine, ScriptOnStandardInputRunsEachLine) {
    shtest::result r = run({shtest::rvsh_path(), "--library", shtest::stand_in_library()}, {},
                           "show processes\nshow bogus\nclear processes log all\n");
    EXPECT_NE(r.out.find("handler=runview_cli_show_proc "), std::string::npos);
    EXPECT_NE(r.out.find("handler=runview_cli_clear_proc_log_all "), std::string::npos);
    EXPECT_NE(r.err.find("unknown word \"bogus\""), std::string::npos);
    // The 7 comes from the clear handler on the last line; the failure of the second line is
    // reported but does not carry over into the exit status.
    EXPECT_EQ(r.status, 7) << "the last command's status";
}

// The shell's messages quote what was typed: a terminal is never sent its control characters
// (ESC, BEL, C1 such as CSI 0x9b, raw or as UTF-8), only '?' in their place.
struct control_case {
    const char *what;
    std::vector<std::string> args;
    std::string input;    // a script on standard input
    std::string expected; // the message as shown
};

void PrintTo(const control_case &c, std::ostream *os) { *os << c.what; }

class ControlCharacters : public testing::TestWithParam<control_case> {};

bool printable_text(const std::string &text) {
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c >= 0x80) return false;
    }
    return true;
}

TEST_P(ControlCharacters, NeverReachTheTerminalInAMessage) {
    const control_case &c = GetParam();
    std::vector<std::string> argv = {shtest::rvsh_path()};
    if (c.args.empty() || c.args[0] != "--library") argv.insert(argv.end(), {"--library", shtest::stand_in_library()});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    shtest::result r = run(argv, {}, c.input);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(printable_text(r.err)) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ControlCharacters,
    testing::Values(
        control_case{"title_sequence_with_dash_c", {"-c", "show \x1b]0;X\a"}, "", "unknown word \"?]0;X?\""},
        control_case{"c1_csi_raw_and_as_utf8", {"show", "\x9b" "1m\xc2\x9b" "2m"}, "", "unknown word \"?1m?2m\""},
        control_case{"delete_and_backspace", {"-c", "show p\x7f\bq"}, "", "unknown word \"p??q\""},
        control_case{"in_a_script", {}, "show \x1b[31mred\n", "unknown word \"?[31mred\""},
        control_case{"in_a_library_path", {"--library", "/nonexistent/\x1b[2J.so", "show", "processes"}, "",
                     "cannot load /nonexistent/?[2J.so"}),
    [](const testing::TestParamInfo<control_case> &i) { return std::string(i.param.what); });

TEST(CommandLine, LibraryThatCannotBeLoadedIsNamed) {
    shtest::result r = run({shtest::rvsh_path(), "--library", "/nonexistent/librunview.so", "show", "processes"});
    // The command itself is valid, so the status is 1 and not the 2 of a bad command line; scripts
    // can tell the two apart.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot load /nonexistent/librunview.so"), std::string::npos) << r.err;
}

} // namespace
