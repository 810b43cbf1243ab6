// JSON documents from the tagged fields of the output channel.
#include "json_doc.h"

#include "json_keys.h"

#include <runview/host_transport.h>

#include <cstdio>
#include <cstdlib>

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

// A text that shows a number, a yes or no, or a duration, as JSON reads it.
ojson read_text(const std::string &text, json_read how) {
    if (text == "-" || text.empty()) return nullptr;
    switch (how) {
    case json_read::number_or_null: {
        char *end = nullptr;
        long long v = std::strtoll(text.c_str(), &end, 10);
        return end != nullptr && *end == '\0' ? ojson(v) : ojson(text);
    }
    case json_read::yes_no:
        if (text == "yes" || text == "no") return text == "yes";
        return text;
    case json_read::seconds: {
        uint64_t s = 0;
        return duration_seconds(text, s) ? ojson(s) : ojson(text);
    }
    case json_read::text_or_null:
    case json_read::as_field: break;
    }
    return text;
}

ojson field_value(const rvp::out_field &f, const field_key &key) {
    if (key.read != json_read::as_field) return read_text(trim(f.text), key.read);
    switch (f.kind) {
    case FT_INT: return static_cast<int64_t>(std::strtoll(f.text.c_str(), nullptr, 10));
    case FT_UINT: return static_cast<uint64_t>(std::strtoull(f.text.c_str(), nullptr, 10));
    case FT_DECIMAL: return std::strtod(f.text.c_str(), nullptr);
    default: return key.keep_text ? f.text : trim(f.text);
    }
}

// A module row whose one field is "<slot>    <error text>" becomes {"module", "error"}.
bool split_error_row(const std::string &text, ojson &obj) {
    size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos) return false;
    std::string rest = trim(text.substr(digits));
    if (rest.empty()) return false;
    obj["module"] = text.substr(0, digits);
    obj["error"] = rest;
    return true;
}

ojson row_object(const rvp::out_row &row, std::string &table) {
    ojson obj = ojson::object();
    table.clear();
    for (const rvp::out_field &f : row.fields) {
        field_key key = key_for(CMD_FIELD_NUMBER(f.tag));
        if (table.empty()) table = key.table;
        if (key.error_row && row.fields.size() == 1 && split_error_row(trim(f.text), obj)) continue;
        std::string name = key.key;
        for (int n = 2; obj.contains(name); ++n) name = key.key + "_" + std::to_string(n);
        obj[name] = field_value(f, key);
    }
    return obj;
}

std::string scalar(const ojson &v) {
    if (v.is_number_float()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f", v.get<double>()); // decimals keep their two places
        return buf;
    }
    return v.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string inline_value(const ojson &v) {
    if (!v.is_object()) return scalar(v);
    std::string out = "{";
    size_t k = 0;
    for (auto f = v.begin(); f != v.end(); ++f, ++k) out += (k == 0 ? "" : ", ") + scalar(f.key()) + ": " + scalar(f.value());
    return out + "}";
}

// One history graph's figures: "ago" 0 is the newest, the graph's leftmost column.
ojson history_rows(const char *ago_key, const int32_t *avg, const int32_t *max, int n) {
    ojson rows = ojson::array();
    for (int i = 0; i < n; ++i) {
        ojson row = ojson::object();
        row[ago_key] = i;
        row["average"] = avg[n - 1 - i];
        if (max != nullptr) row["maximum"] = max[n - 1 - i];
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace

void json_add_rows(json_pass &doc, const std::vector<rvp::out_row> &rows) {
    for (const rvp::out_row &row : rows) {
        std::string table;
        ojson obj = row_object(row, table);
        if (!doc.tables.contains(table)) doc.tables[table] = ojson::array();
        doc.tables[table].push_back(std::move(obj));
    }
}

bool json_add_history(json_pass &doc) {
    rvp::cpu_history_figures h;
    if (!rvp::last_cpu_history(h)) return false;
    doc.tables["cpu_history_seconds"] = history_rows("seconds_ago", h.sec_avg, nullptr, 60);
    doc.tables["cpu_history_minutes"] = history_rows("minutes_ago", h.min_avg, h.min_max, 60);
    doc.tables["cpu_history_hours"] = history_rows("hours_ago", h.hour_avg, h.hour_max, 72);
    return true;
}

std::string json_document(const json_pass &doc) {
    ojson all = doc.tables;
    bool console_text = false;
    for (const std::string &l : doc.console) console_text = console_text || !l.empty();
    if (console_text) all["console"] = doc.console;
    if (all.empty()) return "{}\n";
    std::string out = "{\n";
    size_t t = 0;
    for (auto it = all.begin(); it != all.end(); ++it, ++t) {
        out += "  " + scalar(it.key()) + ": [\n";
        const ojson &items = it.value();
        for (size_t r = 0; r < items.size(); ++r) out += "    " + inline_value(items[r]) + (r + 1 < items.size() ? ",\n" : "\n");
        out += t + 1 < all.size() ? "  ],\n" : "  ]\n";
    }
    return out + "}\n";
}

} // namespace rvsh
