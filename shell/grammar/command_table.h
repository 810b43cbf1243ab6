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
