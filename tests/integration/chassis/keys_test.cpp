// Key pairs and their files.
#include "chassis_fixture.h"

#include <fstream>
#include <sys/stat.h>

namespace {

// Checks key pairs from both ends: the keygen command is run as a separate process and judged by
// its exit status, output and files, and the loading functions are given good, mismatched and
// broken files. Tests of loading take their pairs from make_keys and then change modes or
// contents. Everything is written below the fixture's temporary directory.
struct ChassisKeysTest : ::testing::Test {
    rig::temp_dir dir{"rvchassis-test"};
};

// Only the permission bits are kept, without the file type. If stat fails the test is marked
// failed but goes on, with a mode of 0.
mode_t mode_of(const std::string &path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Copies the bytes as they are, line ends included, so comparisons must add the "\n" after the
// key. A file that cannot be opened reads as empty.
std::string read_all(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// `rvagent keygen ARGS...`, as an operator runs it.
rig::result keygen(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {rig::rvagent_path(), "keygen"};
    argv.insert(argv.end(), args.begin(), args.end());
    return rig::run(argv);
}

TEST_F(ChassisKeysTest, KeygenWritesAPairWhoseSecretOnlyItsOwnerReads) {
    std::string base = dir.file("node");
    rig::result made = keygen({base});
    ASSERT_EQ(made.status, 0) << made.err;
    std::string out = made.out;
    EXPECT_EQ(mode_of(base + ".key"), 0600u);
    EXPECT_EQ(mode_of(base + ".pub"), 0644u);
    // Holds the first pair for the rest of the test: the files are compared with it after the
    // refused second run and again after --force.
    rvc::key_pair k;
    std::string err;
    ASSERT_TRUE(rvc::keys_load(base + ".pub", base + ".key", k, err)) << err;
    EXPECT_TRUE(rvc::key_text_valid(k.public_key));
    EXPECT_NE(out.find(k.public_key), std::string::npos);
    EXPECT_EQ(out.find(k.secret_key), std::string::npos) << "the secret key is never printed";
    // An existing pair stays unless --force.
    EXPECT_EQ(keygen({base}).status, 1);
    EXPECT_EQ(read_all(base + ".key"), k.secret_key + "\n");
    ASSERT_EQ(keygen({"--force", base}).status, 0);
    // A different secret shows that --force made a new pair; the mode is checked again because
    // replacing the file must not loosen it.
    EXPECT_NE(read_all(base + ".key"), k.secret_key + "\n");
    EXPECT_EQ(mode_of(base + ".key"), 0600u);
}

TEST_F(ChassisKeysTest, KeygenUsage) {
    rig::result none = keygen({}), bogus = keygen({"--bogus"});
    // Status 2 stands for wrong usage, apart from the 1 given when an existing pair is left alone.
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(bogus.status, 2);
    EXPECT_NE((none.err + bogus.err).find("usage: rvagent keygen"), std::string::npos);
}

TEST_F(ChassisKeysTest, SecretKeyFileOthersMayReadIsRefused) {
    ct::key_files k = ct::make_keys(dir, "n");
    rvc::key_pair pair;
    std::string err;
    // Group may read, others may read, group may read and write: each alone is enough for a
    // refusal.
    for (mode_t m : {0640, 0604, 0660}) {
        SCOPED_TRACE(m);
        ASSERT_EQ(chmod(k.sec.c_str(), m), 0);
        EXPECT_FALSE(rvc::keys_load(k.pub, k.sec, pair, err));
        EXPECT_NE(err.find("chmod 600"), std::string::npos) << err;
        // The same pair is used in every round, so this also shows that no refused load left a
        // secret in it.
        EXPECT_TRUE(pair.secret_key.empty());
    }
    // Stricter than the 600 the message advises, and accepted: the owner need not be able to
    // write.
    ASSERT_EQ(chmod(k.sec.c_str(), 0400), 0);
    EXPECT_TRUE(rvc::keys_load(k.pub, k.sec, pair, err)) << err;
}

TEST_F(ChassisKeysTest, PairsThatDoNotBelongTogetherOrBrokenFilesAreRefused) {
    ct::key_files a = ct::make_keys(dir, "a");
    ct::key_files b = ct::make_keys(dir, "b");
    rvc::key_pair pair;
    std::string err;
    // Each file is valid by itself; only the combination is wrong.
    EXPECT_FALSE(rvc::keys_load(a.pub, b.sec, pair, err));
    EXPECT_NE(err.find("does not hold the public key"), std::string::npos) << err;
    std::ofstream(dir.file("bad.pub")) << "# a comment\nnot a key\n";
    std::string key;
    EXPECT_FALSE(rvc::public_key_load(dir.file("bad.pub"), key, err));
    EXPECT_NE(err.find("no 40-character Z85 key"), std::string::npos);
    // Comments, blank lines and spaces around the key are skipped, and the key comes back without
    // them. In bad.pub above, the comment is passed over as well and the line after it is what
    // fails.
    std::ofstream(dir.file("good.pub")) << "# a comment\n\n  " << a.key << "  \n";
    EXPECT_TRUE(rvc::public_key_load(dir.file("good.pub"), key, err)) << err;
    EXPECT_EQ(key, a.key);
    // The public file is good, so the error can only come from the missing secret one.
    EXPECT_FALSE(rvc::keys_load(a.pub, dir.file("missing.key"), pair, err));
    EXPECT_NE(err.find("cannot open"), std::string::npos);
}

} // namespace
