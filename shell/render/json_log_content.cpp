// The exit log's files as JSON objects.
#include "render/json_log_content.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace rvsh {
namespace {

using ojson = nlohmann::ordered_json;

std::string key_of(std::string_view name) {
    std::string key;
    for (char c : name) key += c == ' ' || c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

ojson value_of(const std::string &text) {
    if (text == "yes" || text == "no") return text == "yes";
    if (!text.empty() && text.find_first_not_of("-0123456789") == std::string::npos) {
        char *end = nullptr;
        long long v = std::strtoll(text.c_str(), &end, 10);
        if (*end == '\0') return v;
    }
    return text;
}

// A "Key: value" line (a key of letters, blanks and dashes): true with its parts.
bool key_value(const std::string &line, std::string &key, std::string &value) {
    size_t colon = line.find(": ");
    if (colon == 0 || colon == std::string::npos) return false;
    for (size_t i = 0; i < colon; ++i) {
        char c = line[i];
        if (!std::isalpha(static_cast<unsigned char>(c)) && c != ' ' && c != '-') return false;
    }
    key = key_of(std::string_view(line).substr(0, colon));
    value = line.substr(colon + 2);
    return true;
}

struct file_object {
    ojson o = ojson::object();
    bool in_output = false;
};

void finish(std::vector<file_object> &files) {
    if (files.empty()) return;
    ojson &o = files.back().o;
    // The blank line after each file is the handler's, not the service's.
    for (const char *list : {"last_output", "lines"}) {
        if (!o.contains(list)) continue;
        ojson &l = o[list];
        while (!l.empty() && l.back() == "") l.erase(l.size() - 1);
    }
}

} // namespace

std::string log_content_rows(const std::string &text) {
    std::vector<file_object> files;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        std::string key, value;
        if (line.rfind("Service: ", 0) == 0) {
            finish(files);
            files.emplace_back();
        } else if (files.empty()) {
            files.emplace_back();
        }
        file_object &f = files.back();
        if (f.in_output) {
            f.o["last_output"].push_back(line);
        } else if (line.rfind("Last output (", 0) == 0 && !line.empty() && line.back() == ':') {
            f.in_output = true;
            f.o["last_output"] = ojson::array();
        } else if (key_value(line, key, value) && !f.o.contains(key)) {
            f.o[key] = value_of(value);
        } else {
            f.o["lines"].push_back(line);
        }
    }
    finish(files);
    std::string rows;
    for (const file_object &f : files) {
        if (f.o.empty() || (f.o.size() == 1 && f.o.contains("lines") && f.o["lines"].empty())) continue;
        if (!rows.empty()) rows += ",\n";
        // One line, laid out as the other tables' rows are.
        rows += "    {";
        bool first = true;
        for (const auto &[key, value] : f.o.items()) {
            if (!first) rows += ", ";
            first = false;
            rows += ojson(key).dump() + ": ";
            if (!value.is_array()) {
                rows += value.dump(-1, ' ', false, ojson::error_handler_t::replace);
                continue;
            }
            rows += '[';
            for (size_t i = 0; i < value.size(); ++i)
                rows += (i != 0 ? ", " : "") + value[i].dump(-1, ' ', false, ojson::error_handler_t::replace);
            rows += ']';
        }
        rows += '}';
    }
    return rows;
}

} // namespace rvsh
