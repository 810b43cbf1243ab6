// JSON documents from the tagged fields of the output channel, written as text as the rows come.
#include "render/json_doc.h"

#include "render/json_keys.h"
#include "render/json_log_content.h"

#include <runview/host_transport.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rvsh {
namespace {

using ojson = nlohmann::ordered_json;

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// "[Nd ]HH:MM:SS" in seconds; false for anything else.
bool duration_seconds(const std::string &text, uint64_t &out) {
    unsigned long long days = 0, h = 0, m = 0, sec = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%llud %llu:%llu:%llu%c", &days, &h, &m, &sec, &tail) == 4 ||
        (days = 0, std::sscanf(text.c_str(), "%llu:%llu:%llu%c", &h, &m, &sec, &tail) == 3)) {
        out = ((days * 24 + h) * 60 + m) * 60 + sec;
        return m < 60 && sec < 60;
    }
    return false;
}

// A string as JSON text: the usual bytes straight, anything that needs escaping (or may not be
// valid UTF-8) as the JSON library writes it, so the text is the same either way.
void put_string(std::string &out, std::string_view s) {
    bool plain = true;
    for (unsigned char c : s) plain = plain && c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    if (plain) {
        out += '"';
        out.append(s);
        out += '"';
        return;
    }
    out += ojson(std::string(s)).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

void put_int(std::string &out, long long v) {
    char buf[32];
    out.append(buf, static_cast<size_t>(std::snprintf(buf, sizeof buf, "%lld", v)));
}

void put_uint(std::string &out, unsigned long long v) {
    char buf[32];
    out.append(buf, static_cast<size_t>(std::snprintf(buf, sizeof buf, "%llu", v)));
}

void put_decimal(std::string &out, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v); // decimals keep their two places
    out += buf;
}

// A text that shows a number, a yes or no, or a duration, as JSON reads it.
void put_read_text(std::string &out, const std::string &text, json_type how) {
    if (text == "-" || text.empty()) {
        out += "null";
        return;
    }
    switch (how) {
    case json_type::number: {
        char *end = nullptr;
        long long v = std::strtoll(text.c_str(), &end, 10);
        if (end != nullptr && *end == '\0') put_int(out, v);
        else put_string(out, text);
        return;
    }
    case json_type::yes_no:
        if (text == "yes" || text == "no") out += text == "yes" ? "true" : "false";
        else put_string(out, text);
        return;
    case json_type::seconds: {
        uint64_t s = 0;
        if (duration_seconds(text, s)) put_uint(out, s);
        else put_string(out, text);
        return;
    }
    case json_type::text:
    case json_type::by_kind: break;
    }
    put_string(out, text);
}

void put_field_value(std::string &out, const rvp::out_field &f, const field_key &key) {
    if (key.read != json_type::by_kind) {
        put_read_text(out, trim(f.text), key.read);
        return;
    }
    switch (f.kind) {
    case FT_INT: put_int(out, std::strtoll(f.text.c_str(), nullptr, 10)); return;
    case FT_UINT: put_uint(out, std::strtoull(f.text.c_str(), nullptr, 10)); return;
    case FT_DECIMAL: put_decimal(out, std::strtod(f.text.c_str(), nullptr)); return;
    default: put_string(out, key.keep_text ? f.text : trim(f.text)); return;
    }
}

// The key of a field number, looked up once a number.
const field_key &cached_key(uint32_t number) {
    thread_local std::unordered_map<uint32_t, field_key> keys;
    auto it = keys.find(number);
    if (it == keys.end()) it = keys.emplace(number, key_for(number)).first;
    return it->second;
}

// A module row whose one field is "<slot>    <error text>" becomes {"module", "error"}.
bool put_error_row(std::string &out, const std::string &text) {
    size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos) return false;
    std::string rest = trim(text.substr(digits));
    if (rest.empty()) return false;
    out += "\"module\": ";
    put_int(out, std::strtoll(text.substr(0, digits).c_str(), nullptr, 10));
    out += ", \"error\": ";
    put_string(out, rest);
    return true;
}

// The keys of one row so far; kept from row to row so that their text is not allocated anew.
struct row_keys {
    std::vector<std::string> names;
    size_t used = 0;
    bool has(std::string_view name) const {
        for (size_t i = 0; i < used; ++i) {
            if (names[i] == name) return true;
        }
        return false;
    }
    void add(std::string_view name) {
        if (used == names.size()) names.emplace_back();
        names[used++].assign(name);
    }
};

// One row as an object on one line; its table's name in table. A key met twice in a row gets
// _2, _3 ... after the first.
void put_row(std::string &out, const rvp::out_row &row, std::string &table) {
    thread_local row_keys keys;
    keys.used = 0;
    table.clear();
    out += '{';
    for (const rvp::out_field &f : row.fields) {
        const field_key &key = cached_key(CMD_FIELD_NUMBER(f.tag));
        if (table.empty()) table = key.table;
        if (key.error_row && row.fields.size() == 1) {
            std::string error_row;
            if (put_error_row(error_row, trim(f.text))) {
                out += error_row;
                keys.add("module");
                keys.add("error");
                continue;
            }
        }
        if (keys.used != 0) out += ", ";
        if (!keys.has(key.key)) {
            put_string(out, key.key);
            keys.add(key.key);
        } else {
            std::string name;
            for (int n = 2; name.empty() || keys.has(name); ++n) name = key.key + "_" + std::to_string(n);
            put_string(out, name);
            keys.add(name);
        }
        out += ": ";
        put_field_value(out, f, key);
    }
    out += '}';
}

// The table named name, made (last) when new.
json_table &table_named(json_pass &doc, const std::string &name) {
    for (json_table &t : doc.tables) {
        if (t.name == name) return t;
    }
    doc.tables.push_back(json_table{name, std::string()});
    return doc.tables.back();
}

void add_row_text(json_table &t, const std::string &row) {
    if (!t.rows.empty()) t.rows += ",\n";
    t.rows += "    ";
    t.rows += row;
}

// One history graph's figures: "ago" 0 is the newest, the graph's leftmost column. Replaces a
// table of that name.
void put_history(json_pass &doc, const char *table, const char *ago_key, const int32_t *avg, const int32_t *max,
                 int n) {
    json_table &t = table_named(doc, table);
    t.rows.clear();
    std::string row;
    for (int i = 0; i < n; ++i) {
        row = "{";
        put_string(row, ago_key);
        row += ": ";
        put_int(row, i);
        row += ", \"average\": ";
        put_int(row, avg[n - 1 - i]);
        if (max != nullptr) {
            row += ", \"maximum\": ";
            put_int(row, max[n - 1 - i]);
        }
        row += '}';
        add_row_text(t, row);
    }
}

} // namespace

void json_add_rows(json_pass &doc, const std::vector<rvp::out_row> &rows) {
    std::string table, text;
    json_table *last = nullptr;
    for (const rvp::out_row &row : rows) {
        // The log files' lines are gathered whole, to be read as files when the pass ends.
        if (row.fields.size() == 1 && cached_key(CMD_FIELD_NUMBER(row.fields[0].tag)).table == LOG_CONTENT_TABLE) {
            table_named(doc, LOG_CONTENT_TABLE);
            doc.log_text += row.fields[0].text;
            continue;
        }
        text.clear();
        put_row(text, row, table);
        // Rows of one table mostly follow each other.
        if (last == nullptr || last->name != table) last = &table_named(doc, table);
        add_row_text(*last, text);
    }
}

void json_add_text_totals(json_pass &doc, const std::string &text) {
    static constexpr std::string_view MEM_TOTAL = "All processes: MemAlloc = ";
    for (size_t at = text.find(MEM_TOTAL); at != std::string::npos; at = text.find(MEM_TOTAL, at + 1)) {
        if (at != 0 && text[at - 1] != '\n') continue;
        const char *digits = text.c_str() + at + MEM_TOTAL.size();
        char *end = nullptr;
        unsigned long long total = std::strtoull(digits, &end, 10);
        if (end == digits || (*end != '\n' && *end != '\0')) continue;
        std::string row = "{\"mem_alloc\": ";
        put_uint(row, total);
        row += '}';
        add_row_text(table_named(doc, "processes_memory_total"), row);
    }
}

bool json_add_history(json_pass &doc) {
    rvp::cpu_history_figures h;
    if (!rvp::last_cpu_history(h)) return false;
    put_history(doc, "cpu_history_seconds", "seconds_ago", h.sec_avg, nullptr, 60);
    put_history(doc, "cpu_history_minutes", "minutes_ago", h.min_avg, h.min_max, 60);
    put_history(doc, "cpu_history_hours", "hours_ago", h.hour_avg, h.hour_max, 72);
    return true;
}

std::string json_document(const json_pass &doc) {
    bool console_text = false;
    for (const std::string &l : doc.console) console_text = console_text || !l.empty();
    std::string console;
    if (console_text) {
        for (const std::string &l : doc.console) {
            if (!console.empty()) console += ",\n";
            console += "    ";
            put_string(console, l);
        }
    }
    // "console" takes the place of a table of that name, or comes last.
    size_t count = doc.tables.size();
    bool console_is_table = false;
    for (const json_table &t : doc.tables) console_is_table = console_is_table || t.name == "console";
    if (console_text && !console_is_table) ++count;
    if (count == 0) return "{}\n";
    size_t bytes = 16 + console.size();
    for (const json_table &t : doc.tables) bytes += t.name.size() + t.rows.size() + 16;
    std::string out;
    out.reserve(bytes);
    out += "{\n";
    size_t n = 0;
    auto put_table = [&](const std::string &name, const std::string &rows) {
        out += "  ";
        put_string(out, name);
        out += ": [\n";
        out += rows;
        if (!rows.empty()) out += '\n';
        out += ++n < count ? "  ],\n" : "  ]\n";
    };
    for (const json_table &t : doc.tables) {
        if (console_text && t.name == "console") put_table(t.name, console);
        else if (t.name == LOG_CONTENT_TABLE) put_table(t.name, log_content_rows(doc.log_text));
        else put_table(t.name, t.rows);
    }
    if (console_text && !console_is_table) put_table("console", console);
    return out + "}\n";
}

} // namespace rvsh
