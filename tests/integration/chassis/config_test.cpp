// The [chassis] section of the configuration.
#include "chassis_fixture.h"

#include <fstream>

namespace {

// Feeds [chassis] text to the configuration reader and checks either the fields it fills in
// rvc::config or the error text it gives back. The tests that name key files relatively write a
// real file and go through config_load_file; the others hand their text to config_parse under the
// name "t", which then heads the error positions. Each test gets a new directory with two fresh
// key pairs. The directory has to be declared before the pairs, since members are initialised in
// order and make_keys is given it.
struct ChassisConfigTest : ::testing::Test {
    rig::temp_dir dir{"rvchassis-test"};
    // In key_files, pub and sec are paths while key is the public key's own text. So sup.key in
    // the code is not the file "sup.key" named in the configuration text, which is sup.sec.
    ct::key_files sup = ct::make_keys(dir, "sup");
    ct::key_files mod = ct::make_keys(dir, "mod");

    // The stream is a temporary, destroyed at the end of its statement, so the text is flushed and
    // the file closed before the path is handed out to be read.
    std::string write(const std::string &name, const std::string &text) {
        std::ofstream(dir.file(name)) << text;
        return dir.file(name);
    }
};

TEST_F(ChassisConfigTest, SupervisorWithModulesAndRelativeKeyFiles) {
    // The raw string is broken off near its end to splice in a key made for this run. Slot 3 names
    // its key by file and slot 10 carries it inline, so both ways are covered.
    std::string path = write("agent.toml", R"(
[agent]
slot = 2
something = "the agent's own settings are not ours"

[chassis]
slot_count = 10
vchassis = true
public_key_file = "sup.pub"
secret_key_file = "sup.key"
deadline_ms = 800

[[chassis.module]]
slot = 2
type = 1

[[chassis.module]]
slot = 3
type = 2
endpoint = "tcp://10.0.0.3:7700"
public_key_file = "mod.pub"

[[chassis.module]]
slot = 10
type = 4
endpoint = "tcp://10.0.0.10:7700"
public_key = ")" + sup.key + R"("
)");
    rvc::config cfg;
    std::string err;
    ASSERT_TRUE(rvc::config_load_file(path, cfg, err)) << err;
    EXPECT_EQ(cfg.slot_count, 10u);
    EXPECT_TRUE(cfg.vchassis);
    EXPECT_FALSE(cfg.insecure);
    EXPECT_EQ(cfg.deadline_ms, 800);
    // The file says only "sup.key"; the full path in the temporary directory is expected, because
    // relative names count from the configuration file's directory.
    EXPECT_EQ(cfg.secret_key_file, sup.sec);
    EXPECT_EQ(cfg.own_slot, 2);
    ASSERT_EQ(cfg.slots.size(), 3u);
    // Entries are reached by position, not by slot number: index 0 is slot 2, index 1 is slot 3,
    // index 2 is slot 10. Slot 2 is the node's own, which is why it has neither endpoint nor key.
    EXPECT_TRUE(cfg.slots[0].local);
    EXPECT_EQ(cfg.slots[1].slot, 3);
    EXPECT_EQ(cfg.slots[1].type, 2);
    EXPECT_EQ(cfg.slots[1].public_key, mod.key);
    EXPECT_FALSE(cfg.slots[1].local);
    EXPECT_EQ(cfg.slots[2].public_key, sup.key);
    // The slot is the high byte of the address: 10 << 8 is 0x0A00, and type 4 adds 1, giving
    // 0x0A01. Types 2 and 7 add 2, so slot 255, the highest one, gives 0xFF02.
    EXPECT_EQ(module_node_address(10, 4), 0x0A01u);
    EXPECT_EQ(module_node_address(3, 2), 0x0302u);
    EXPECT_EQ(module_node_address(255, 7), 0xFF02u);
}

TEST_F(ChassisConfigTest, ModuleSide) {
    std::string path = write("mod.toml", R"(
[chassis]
listen = "tcp://0.0.0.0:7700"
public_key_file = "mod.pub"
secret_key_file = "mod.key"
supervisor_key_files = ["sup.pub"]
supervisor_keys = [")" + mod.key + R"("]
)");
    rvc::config cfg;
    std::string err;
    ASSERT_TRUE(rvc::config_load_file(path, cfg, err)) << err;
    EXPECT_EQ(cfg.listen, "tcp://0.0.0.0:7700");
    EXPECT_EQ(cfg.slot_count, 0u);
    // Keys from files and inline keys end up in one list, the inline ones first, although the text
    // names the file first. The module's own public key serves here merely as a second valid key.
    ASSERT_EQ(cfg.supervisor_keys.size(), 2u);
    EXPECT_EQ(cfg.supervisor_keys[0], mod.key);
    EXPECT_EQ(cfg.supervisor_keys[1], sup.key);
}

TEST_F(ChassisConfigTest, NoChassisSectionIsANodeWithoutChassis) {
    rvc::config cfg;
    std::string err;
    // A setting in another section, even an unknown one such as x, is no error; unknown names are
    // refused inside [chassis], as the table of mistakes below shows.
    ASSERT_TRUE(rvc::config_parse("[agent]\nx = 1\n", "t", cfg, err)) << err;
    EXPECT_EQ(cfg.slot_count, 0u);
    EXPECT_TRUE(cfg.listen.empty());
}

// The text is a std::string because many cases splice in paths and keys made at run time; message
// needs to be only a part of the error.
struct bad_case {
    const char *name;
    std::string text;
    const char *message;
};

TEST_F(ChassisConfigTest, MistakesAreRefusedWithTheirLineAndReason) {
    // Full paths here, as the text is parsed from memory and has no file whose directory relative
    // names could count from.
    const std::string keys = "public_key_file = \"" + sup.pub + "\"\nsecret_key_file = \"" +
                             sup.sec + "\"\n";
    const std::string good_key = mod.key;
    const bad_case cases[] = {
        {"syntax", "[chassis\n", "t:1"},
        {"slot count too big", "[chassis]\nslot_count = 256\n", "slot_count must be an integer from 0 to 255"},
        {"slot count of the wrong kind", "[chassis]\nslot_count = \"4\"\n", "slot_count must be"},
        {"module above the slot count",
         "[chassis]\nslot_count = 4\n" + keys + "[[chassis.module]]\nslot = 5\ntype = 2\n"
         "endpoint = \"tcp://h:1\"\npublic_key = \"" + good_key + "\"\n",
         "slot 5 is above slot_count 4"},
        {"slot given twice",
         "[chassis]\nslot_count = 4\n" + keys +
             "[[chassis.module]]\nslot = 2\ntype = 2\nendpoint = \"tcp://h:1\"\npublic_key = \"" +
             good_key + "\"\n[[chassis.module]]\nslot = 2\ntype = 2\nendpoint = \"tcp://h:2\"\n"
             "public_key = \"" + good_key + "\"\n",
         "slot 2 is given twice"},
        {"module without endpoint",
         "[chassis]\nslot_count = 4\n" + keys + "[[chassis.module]]\nslot = 2\ntype = 2\n",
         "needs an endpoint"},
        {"module without key",
         "[chassis]\nslot_count = 4\n" + keys +
             "[[chassis.module]]\nslot = 2\ntype = 2\nendpoint = \"tcp://h:1\"\n",
         "needs the module's public_key"},
        {"malformed key",
         "[chassis]\nslot_count = 4\n" + keys +
             "[[chassis.module]]\nslot = 2\ntype = 2\nendpoint = \"tcp://h:1\"\n"
             "public_key = \"short\"\n",
         "not a 40-character Z85 key"},
        {"own slot with an endpoint",
         "[chassis]\nslot_count = 4\n" + keys +
             "[[chassis.module]]\nslot = 1\ntype = 1\nendpoint = \"tcp://h:1\"\n",
         "own slot and takes no endpoint"},
        {"no key files", "[chassis]\nslot_count = 4\n[[chassis.module]]\nslot = 1\ntype = 1\n",
         "needs public_key_file and secret_key_file"},
        {"listening without supervisors", "[chassis]\nlisten = \"tcp://*:1\"\n" + keys,
         "admits no supervisor"},
        {"listen not tcp", "[chassis]\ninsecure = true\nlisten = \"ipc:///x\"\n",
         "listen must be tcp://host:port"},
        {"missing key file",
         "[chassis]\nlisten = \"tcp://*:1\"\n" + keys + "supervisor_key_files = [\"/nonexistent.pub\"]\n",
         "cannot open /nonexistent.pub"},
        {"deadline of 0", "[chassis]\ndeadline_ms = 0\n", "deadline_ms must be"},
        {"unknown setting", "[chassis]\nslot_cont = 2\n", "t:2: chassis.slot_cont: unknown setting (did you mean \"slot_count\"?)"},
        {"unknown module setting",
         "[chassis]\ninsecure = true\nslot_count = 4\n[[chassis.module]]\nslot = 2\ntype = 2\nendpont = \"tcp://h:1\"\n",
         "t:7: chassis.module.endpont: unknown setting (did you mean \"endpoint\"?)"},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new cfg and err for each case, so that nothing a refused text left behind can affect
        // the next one.
        rvc::config cfg;
        std::string err;
        EXPECT_FALSE(rvc::config_parse(c.text, "t", cfg, err));
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST_F(ChassisConfigTest, InsecureNeedsNoKeys) {
    rvc::config cfg;
    std::string err;
    // One node may both have slots and listen. Without insecure this text would meet three
    // refusals from the table above: no key files, a module without a key, and listening without
    // supervisors.
    ASSERT_TRUE(rvc::config_parse("[chassis]\ninsecure = true\nslot_count = 2\nlisten = \"tcp://127.0.0.1:1\"\n"
                                  "[[chassis.module]]\nslot = 2\ntype = 2\nendpoint = \"tcp://h:1\"\n",
                                  "t", cfg, err))
        << err;
    EXPECT_TRUE(cfg.insecure);
    EXPECT_TRUE(cfg.slots[0].public_key.empty());
}

} // namespace
