// The shell's tables checked against themselves and against the library's header: every field
// number has a key, columns shared across tag sets share it, every command parses back to
// itself, every keyword has help, every handler is one the library declares.
#include "grammar/command_table.h"
#include "grammar/grammar.h"
#include "render/json_keys.h"
#include "render/output_fields.h"
#include "own/own_commands.h"
#include "own/own_fields.h"
#include "grammar/parse.h"

#include <runview/platform.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

TEST(KeyTable, EveryFieldNumberHasAKeyAndATable) {
    // Numbers no handler of the library writes get a generic key.
    const std::set<uint32_t> unused = {75, 76, 77, 78, 79, 80, 81, 97, 98, 100, 101, 106};
    for (uint32_t n = 1; n <= rvsh::LAST_FIELD_NUMBER; ++n) {
        rvsh::field_key k = rvsh::key_for(n);
        SCOPED_TRACE(n);
        EXPECT_FALSE(k.key.empty());
        EXPECT_FALSE(k.table.empty());
        EXPECT_EQ(k.key.rfind("field_", 0) == 0, unused.count(n) == 1) << k.key;
    }
}

TEST(KeyTable, ColumnsOfOtherTagSetsShareTheirKey) {
    // (first field of a set, first field of the same columns in another set, columns)
    struct {
        uint32_t a, b, n;
    } sets[] = {{1, 55, 7}, {8, 18, 6}, {8, 62, 6}, {14, 24, 3}, {28, 68, 7}, {28, 37, 7}, {35, 36, 1}, {87, 91, 3}};
    for (const auto &s : sets) {
        for (uint32_t i = 0; i < s.n; ++i) {
            SCOPED_TRACE(std::to_string(s.a + i) + " / " + std::to_string(s.b + i));
            EXPECT_EQ(rvsh::key_for(s.a + i).key, rvsh::key_for(s.b + i).key);
        }
    }
    EXPECT_EQ(rvsh::key_for(1).table, rvsh::key_for(55).table);
    EXPECT_EQ(rvsh::key_for(9).key, "runtime_ms");
    EXPECT_EQ(rvsh::key_for(96).key, "free_kb");
    EXPECT_EQ(rvsh::key_for(110).key, "free_kb");
    EXPECT_EQ(rvsh::key_for(rvsh::FIELD_LOG_EXIT_STATUS).table, rvsh::key_for(28).table) << "the exit log's own fields";
    EXPECT_EQ(rvsh::key_for(rvsh::FIELD_LOG_TIME_RFC3339).key, "log_create_time_rfc3339");
    EXPECT_EQ(rvsh::key_for(111).key, "field_111") << "no number of the library's is the shell's";
}

TEST(FieldTable, EveryFieldNumberHasOneRowAndEveryTableOneOutput) {
    std::map<uint32_t, std::string> seen; // number: its output's table
    std::set<std::string> tables;
    for (const rvsh::output_fields &o : rvsh::outputs()) {
        EXPECT_TRUE(tables.insert(o.table).second) << "two outputs named " << o.table;
        EXPECT_FALSE(o.rows.empty()) << o.table;
        for (const rvsh::field_row &r : o.rows) {
            auto [at, fresh] = seen.emplace(r.number, o.table);
            EXPECT_TRUE(fresh) << r.number << " in " << o.table << " and in " << at->second;
            EXPECT_STRNE(r.key, "") << r.number;
            EXPECT_EQ(rvsh::field_of(r.number).row, &r);
        }
    }
    EXPECT_EQ(seen.count(rvsh::LAST_FIELD_NUMBER), 1u) << "the library's highest number";
    for (const auto &[number, table] : seen) {
        EXPECT_TRUE(number <= rvsh::LAST_FIELD_NUMBER || number >= rvsh::FIELD_SVC_NAME)
            << number << " of " << table << ": neither the library's nor the shell's own";
    }
}

// The field numbers of the tags written in text: "0x" and eight hex digits, the kind (FT_INT,
// FT_UINT, FT_STRING, FT_DECIMAL), 0xFF, the number.
std::set<uint32_t> tag_numbers(const std::string &text) {
    std::set<uint32_t> out;
    for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2)) {
        std::string digits = text.substr(at + 2, 8);
        if (digits.size() != 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) continue;
        uint32_t tag = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
        uint32_t kind = CMD_FIELD_KIND(tag);
        bool field_kind = kind == FT_INT || kind == FT_UINT || kind == FT_STRING || kind == FT_DECIMAL;
        if (field_kind && (tag & 0x00FF0000u) == 0x00FF0000u) out.insert(CMD_FIELD_NUMBER(tag));
    }
    return out;
}

// Every field number a handler of the library writes (its tags as written in its sources) has
// its row.
TEST(FieldTable, EveryTagTheLibraryWritesHasARow) {
    std::filesystem::path src = std::filesystem::path(RUNVIEW_HEADER).parent_path().parent_path() / "src";
    std::set<uint32_t> written;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(src)) {
        if (entry.path().extension() != ".cpp") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        written.merge(tag_numbers(text.str()));
    }
    ASSERT_FALSE(written.empty()) << "the library's tags were not found under " << src;
    for (uint32_t n : written) {
        EXPECT_NE(rvsh::field_of(n).row, nullptr) << n;
        EXPECT_LE(n, rvsh::LAST_FIELD_NUMBER);
    }
}

// "show processes cpu module <slot>" with the placeholder at its smallest value.
std::string typed(const std::string &words) {
    std::string out;
    std::istringstream in(words);
    std::string w;
    while (in >> w) {
        if (w[0] == '<') w = std::to_string(rvsh::value_named(w.c_str(), w.size())->min);
        out += (out.empty() ? "" : " ") + w;
    }
    return out;
}

TEST(CommandTable, EveryCommandParsesBackToItselfWithItsOptions) {
    for (const rvsh::command_entry &cmd : rvsh::commands()) {
        std::string line = typed(cmd.words);
        SCOPED_TRACE(line);
        std::vector<rvsh::token> tokens;
        std::string err;
        rvsh::pipeline p;
        ASSERT_TRUE(rvsh::tokenize(line, tokens, err));
        ASSERT_TRUE(rvsh::parse_pipeline(tokens, p, err)) << err;
        EXPECT_EQ(p.cmd.command, &cmd);
        EXPECT_EQ(p.cmd.cmd_id, cmd.cmd_id);
        EXPECT_EQ(p.cmd.params.size(), cmd.param_id != 0 ? 1u : 0u);
        for (unsigned bit : {rvsh::OPT_VDC, rvsh::OPT_INTERVAL}) {
            const rvsh::option_entry *o = rvsh::option_for(bit);
            std::string with = line + " " + o->keyword + " " + std::to_string(o->value->max);
            ASSERT_TRUE(rvsh::tokenize(with, tokens, err));
            bool ok = rvsh::parse_pipeline(tokens, p, err);
            EXPECT_EQ(ok, (cmd.options & bit) != 0) << with << ": " << err;
            if (!ok) continue;
            if (bit == rvsh::OPT_VDC) {
                EXPECT_EQ(p.cmd.cmd_id, cmd.cmd_id_vdc);
            }
            EXPECT_EQ(p.cmd.params.back(), std::make_pair(o->value->param_id, o->value->max));
        }
    }
}

TEST(CommandTable, EveryKeywordHasHelp) {
    for (const rvsh::gnode &n : rvsh::grammar()) {
        if (n.keyword.empty()) continue;
        EXPECT_STRNE(n.help, "") << n.keyword;
    }
}

TEST(CommandTable, EveryHandlerIsDeclaredByTheLibrary) {
    std::ifstream in(RUNVIEW_HEADER);
    std::stringstream header;
    header << in.rdbuf();
    ASSERT_FALSE(header.str().empty());
    for (const rvsh::command_entry &cmd : rvsh::commands()) {
        if (cmd.handler == nullptr) continue; // the shell's own ("terminal length")
        // The shell's own handlers ("rvsh_show_services") are in the shell.
        if (std::string(cmd.handler).rfind("rvsh_", 0) == 0) {
            EXPECT_NE(rvsh::own_handler(cmd.handler), nullptr) << cmd.handler;
            continue;
        }
        EXPECT_NE(header.str().find(std::string("int ") + cmd.handler + "(cmd_paraminfo *ctx)"), std::string::npos)
            << cmd.handler;
    }
}

TEST(Tokens, PipesQuotesAndAlternatives) {
    struct {
        const char *line;
        std::vector<std::string> tokens; // "|" for a pipe
    } cases[] = {
        {"show processes | include a|b", {"show", "processes", "|", "include", "a|b"}},
        {"show processes |json", {"show", "processes", "|", "json"}},
        {"show processes| count", {"show", "processes", "|", "count"}},
        {"show processes | include \"a | b\"", {"show", "processes", "|", "include", "a | b"}},
        {"  show\tprocesses  ", {"show", "processes"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<rvsh::token> t;
        std::string err;
        ASSERT_TRUE(rvsh::tokenize(c.line, t, err));
        std::vector<std::string> got;
        for (const rvsh::token &x : t) got.push_back(x.pipe ? "|" : x.text);
        EXPECT_EQ(got, c.tokens);
    }
}

} // namespace
