// What a script reads in `| json`: figures the library writes as text are numbers, the memory
// table's total line is a row, the exit log's files are objects.
#include "render/json_doc.h"
#include "render/json_log_content.h"

#include <runview/platform.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

rvp::out_row row_of(std::initializer_list<std::pair<uint32_t, const char *>> fields) {
    rvp::out_row r;
    for (auto [tag, text] : fields) r.fields.push_back(rvp::out_field{tag, tag >> 24, text});
    return r;
}

json document_of(const std::vector<rvp::out_row> &rows, const std::string &text = "") {
    rvsh::json_pass doc;
    rvsh::json_add_rows(doc, rows);
    rvsh::json_add_text_totals(doc, text);
    return json::parse(rvsh::json_document(doc));
}

TEST(JsonFigures, NumbersWrittenAsTextAreNumbers) {
    struct figure_case {
        const char *name;
        rvp::out_row row;
        const char *table, *key;
        json expect;
    } cases[] = {
        {"module cpu", row_of({{0x30FF0063, "                       4"}, {0x30FF0066, "       67"},
                               {0x30FF0067, "       12"}, {0x30FF0068, "         9"}}),
         "module_cpu", "cpu_5sec", 67},
        {"module number", row_of({{0x30FF0063, "                       4"}, {0x30FF0066, "       67"},
                                  {0x30FF0067, "       12"}, {0x30FF0068, "         9"}}),
         "module_cpu", "module", 4},
        {"memory share", row_of({{0x30FF006B, "    3"}, {0x30FF006C, "   800"}, {0x30FF006E, "  600"},
                                 {0x30FF006D, "     -1"}}),
         "module_memory", "used_percent", -1},
        {"memory total", row_of({{0x30FF006B, "    3"}, {0x30FF006C, "   800"}, {0x30FF006E, "  600"},
                                 {0x30FF006D, "     25"}}),
         "module_memory", "total_kb", 800},
        {"error row", row_of({{0x30FF0063, "                       4    cmi req-resp with module 4 ret 1, errnum 110"}}),
         "module_cpu", "module", 4},
        {"process pid", row_of({{0x30FF0001, "4242"}, {0x30FF0007, "bgpd"}}), "processes", "pid", 4242},
        {"pid of a service not running", row_of({{0x30FF0037, "-"}, {0x30FF003D, "ospfd"}}), "processes", "pid",
         nullptr},
        {"process name stays text", row_of({{0x30FF0037, "12"}, {0x30FF003D, "1234"}}), "processes", "process",
         "1234"},
    };
    for (const figure_case &c : cases) {
        SCOPED_TRACE(c.name);
        json doc = document_of({c.row});
        ASSERT_TRUE(doc.contains(c.table)) << doc;
        EXPECT_EQ(doc[c.table][0][c.key], c.expect) << doc;
    }
}

TEST(JsonFigures, TheMemoryTablesTotalLineIsARow) {
    json doc = document_of({row_of({{0x11FF0031, "1"}})}, "\nAll processes: MemAlloc = 8589934590\n");
    ASSERT_EQ(doc["processes_memory_total"].size(), 1u) << doc;
    EXPECT_EQ(doc["processes_memory_total"][0]["mem_alloc"], 8589934590ull);
    // Only the line itself, not a text that merely holds it.
    doc = document_of({}, "x All processes: MemAlloc = 12\n");
    EXPECT_FALSE(doc.contains("processes_memory_total")) << doc;
}

TEST(JsonFigures, TheExitLogsFilesAreObjects) {
    const char *two_files = "Service: bgpd\nPID: 4242\nVDC: 1\nExited: 2027-01-04 11:20:16 UTC\nExit status: 3\n"
                            "Core dumped: no\nLast output (10 bytes):\nhello\nPID: 7\n\n"
                            "Service: ospfd\nPID: 99\nKilled by signal 9 (Killed)\nLast output (0 bytes):\n\n";
    // The lines arrive as fields of their own (a long one in pieces): the files are read whole.
    std::vector<rvp::out_row> rows;
    std::string text = two_files;
    for (size_t at = 0; at < text.size(); at += 7) rows.push_back(row_of({{0x30FF0023, ""}}));
    for (size_t i = 0, at = 0; i < rows.size(); ++i, at += 7) rows[i].fields[0].text = text.substr(at, 7);
    json doc = document_of(rows);
    json files = doc["process_log_content"];
    ASSERT_EQ(files.size(), 2u) << doc;
    EXPECT_EQ(files[0]["service"], "bgpd");
    EXPECT_EQ(files[0]["pid"], 4242);
    EXPECT_EQ(files[0]["exit_status"], 3);
    EXPECT_EQ(files[0]["core_dumped"], false);
    EXPECT_EQ(files[0]["exited"], "2027-01-04 11:20:16 UTC");
    EXPECT_EQ(files[0]["last_output"], json({"hello", "PID: 7"})) << "the output stays the service's";
    EXPECT_EQ(files[1]["pid"], 99);
    EXPECT_EQ(files[1]["lines"], json({"Killed by signal 9 (Killed)"}));
    EXPECT_EQ(files[1]["last_output"], json::array());
    // Another platform's files: their lines, kept.
    EXPECT_EQ(json::parse("[" + rvsh::log_content_rows("free text\n") + "]")[0]["lines"], json({"free text"}));
}

} // namespace
