// The shell's command table: every command's words, its handler, its command ids and the
// parameter it makes, with the help text of every word. The data lives in command_table.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace rvsh {

// A value the operator types: its placeholder, the parameter it becomes and its range.
struct value_kind {
    const char *name;    // placeholder as written in command words and shown by help: "<vdc>"
    const char *what;    // what the value is, for messages: "a VDC id"
    uint32_t param_id;   // 0 when the owning command names the parameter
    uint32_t min, max;   // inclusive range; for a text, its length
    bool text;           // any word (a name), not a number
};

// A trailing option: a keyword followed by a value, allowed after a command's words.
struct option_entry {
    const char *keyword; // "vdc"
    const char *help;
    const value_kind *value;
};

// Options a command accepts (bit mask over the option table).
enum : unsigned { OPT_VDC = 1u, OPT_INTERVAL = 2u };

// How a command's output falls into sections, for "| section": blocks separated by empty lines
// (a log file each), or a heading line with the indented lines under it.
enum class section_kind { none, paragraphs, indented };

// The parameter ids of the shell's own commands' values; never handed to the library.
constexpr uint32_t SHELL_PARAM_LINES = 0x7FFF0001u;
constexpr uint32_t SHELL_PARAM_NAME = 0x7FFF0002u; // a NUL-terminated text
constexpr uint32_t MAX_TEXT_VALUE = 48;            // the longest text value (a service's name)
constexpr uint32_t SHELL_PARAM_PATH = 0x7FFF0003u; // a NUL-terminated file path
constexpr uint32_t MAX_PATH_VALUE = 255;

// The command ids the library's handlers read: which tag set a listing writes its fields in
// (output_fields.cpp) and which form of a command runs. A command with "vdc <id>" given has an id
// of its own where the library tells the two apart. The shell's own commands have none (0).
enum command_id : uint32_t {
    CMD_NONE = 0,
    CMD_PROC_CPU = 2,               // show processes cpu
    CMD_PROC_CPU_SORT = 3,          // show processes cpu sort
    CMD_PROC_CPU_MODULE = 4,        // show processes cpu module <slot>
    CMD_PROC_MEM = 5,               // show processes memory, and its physical form
    CMD_PROC_MEM_VDC = 6,           // show processes memory vdc <id>
    CMD_PROC_CPU_VDC = 7,           // show processes cpu vdc <id>
    CMD_PROC = 8,                   // show processes
    CMD_PROC_VDC = 9,               // show processes vdc <id>
    CMD_PROC_LOG = 10,              // show processes log
    CMD_PROC_LOG_VDC = 11,          // show processes log vdc <id>
    CMD_PROC_CPU_HISTORY = 12,      // show processes cpu history, and its data form
    CMD_PROC_LOG_VDC_ALL = 13,      // show processes log vdc-all
    CMD_PROC_LOG_PID = 14,          // show processes log pid <pid>
    CMD_PROC_LOG_DETAILS = 15,      // show processes log details
    CMD_CLEAR_LOG_PID = 16,         // clear processes log pid <pid>
    CMD_CLEAR_LOG_ALL = 17,         // clear processes log all
    CMD_CLEAR_LOG_VDC_ALL = 18,     // clear processes log vdc-all
    CMD_SYSTEM_RESOURCES = 19,      // show system resources
    CMD_MODULE_RESOURCES = 20,      // show system resources module <slot>
    CMD_MODULE_RESOURCES_ALL = 21,  // show system resources module all
    CMD_INTERNAL_PROC_CPU = 22,     // show system internal processes cpu
    CMD_INTERNAL_PROC_MEM = 23,     // show system internal processes memory
};

struct command_entry {
    // Keywords and value placeholders separated by single blanks: "show processes log pid <pid>".
    const char *words;
    // Exported handler of librunview.so, or one of the shell's own that runs as a handler does
    // ("rvsh_show_services", own_commands.h); null for a setting of the shell itself.
    const char *handler;
    uint32_t cmd_id;
    uint32_t cmd_id_vdc;  // cmd_id when "vdc <id>" is given
    // Parameter made by the command's own words: the placeholder's value, or, for a command
    // without a placeholder, a presence parameter (PARAM_PHYSICAL, PARAM_HISTORY_DATA). 0: none.
    uint32_t param_id;
    unsigned options;     // OPT_* accepted after the words
    section_kind sections;
};

// Help of one keyword, named by its path of keywords: "show processes cpu".
struct word_help {
    const char *path;
    const char *help;
};

std::span<const command_entry> commands();
std::span<const word_help> word_helps();
std::span<const option_entry> options();
// The value placeholders ("<vdc>", "<pid>", "<slot>", "<seconds>", "<lines>").
std::span<const value_kind> values();

// The option of a bit, and the value of a placeholder; null when there is none.
const option_entry *option_for(unsigned bit);
const value_kind *value_named(const char *name, size_t len);

} // namespace rvsh
