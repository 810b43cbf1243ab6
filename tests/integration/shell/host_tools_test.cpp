// The tools rvsh puts first on a command's PATH (shell/compat): top takes the old form of its
// options, as the library's internal CPU snapshot gives them, and hands the dashed form to the
// host's top, found on the PATH without the tools' own folder.
#include "run/host_tools.h"
#include "process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace {

class HostTools : public testing::Test {
  protected:
    void SetUp() override {
        tools = rvsh::compat_tools_dir();
        ASSERT_FALSE(tools.empty()) << "no compat folder where the build puts it relative to rvsh";
        // A stand-in host top after the tools' folder, saying what it was given.
        std::string bin = dir.path + "/bin";
        ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
        std::ofstream(bin + "/top") << "#!/bin/sh\necho \"host top: $*\"\n";
        ASSERT_EQ(::chmod((bin + "/top").c_str(), 0755), 0);
        path = "PATH=" + tools + ":" + bin + ":/usr/bin:/bin";
    }
    shtest::temp_dir dir;
    std::string tools, path;
};

TEST_F(HostTools, TopTakesTheOldFormOfItsOptions) {
    struct top_case {
        std::vector<std::string> args;
        const char *given;
    } cases[] = {
        {{"n", "1", "b"}, "host top: -n 1 -b\n"},        // the snapshot's own command line
        {{"-b", "-n", "1"}, "host top: -b -n 1\n"},      // the dashed form stays as it is
        {{}, "host top: \n"},
        {{"b", "u", "root", "n", "2"}, "host top: -b -u root -n 2\n"}, // a value keeps no dash
        {{"bn", "1"}, "host top: -bn 1\n"},
    };
    for (const top_case &c : cases) {
        std::vector<std::string> argv = {tools + "/top"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        shtest::result r = shtest::run(argv, {path});
        SCOPED_TRACE(argv.size());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.given);
    }
}

// rvsh's command process has the folder first on its PATH, whatever PATH rvsh was given.
TEST_F(HostTools, CommandsRunWithTheFolderFirstOnPath) {
    shtest::result r = shtest::run({shtest::rvsh_path(), "--library", shtest::real_library(), "-c",
                                    "show system internal processes cpu"},
                                   {path.substr(0, 5) + dir.path + "/bin:/usr/bin:/bin", "RUNVIEW_SOCKET=" + dir.path + "/none.sock"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("host top: -n 1 -b"), std::string::npos) << r.out << r.err;
}

} // namespace
