// Text filters and the JSON rendering of the tagged fields.
#include "render.h"

#include "json_keys.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unistd.h>

namespace rvsh {
namespace {

using ojson = nlohmann::ordered_json;

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

ojson field_value(const rvp::out_field &f, const field_key &key) {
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

// One table per line group and one row object per line, so large documents stay readable.
std::string dump_document(const ojson &doc) {
    if (doc.empty()) return "{}\n";
    std::string out = "{\n";
    size_t t = 0;
    for (auto it = doc.begin(); it != doc.end(); ++it, ++t) {
        out += "  " + scalar(it.key()) + ": [\n";
        const ojson &rows = it.value();
        for (size_t r = 0; r < rows.size(); ++r) {
            out += "    {";
            size_t k = 0;
            for (auto f = rows[r].begin(); f != rows[r].end(); ++f, ++k) {
                out += (k == 0 ? "" : ", ") + scalar(f.key()) + ": " + scalar(f.value());
            }
            out += r + 1 < rows.size() ? "},\n" : "}\n";
        }
        out += t + 1 < doc.size() ? "  ],\n" : "  ]\n";
    }
    return out + "}\n";
}

// A single write may take only part of the bytes, so the loop goes on from done and retries after
// EINTR. Any other error, or a write of 0, gives false with the earlier bytes already out.
bool write_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool renderer_open(renderer &r, const std::vector<filter> &filters, int out_fd, std::string &err) {
    r.filters = filters;
    r.out_fd = out_fd;
    r.patterns.clear();
    for (const filter &f : filters) {
        if (f.what != filter::include && f.what != filter::exclude) continue;
        regex_t re;
        if (regcomp(&re, f.pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
            err = "bad regular expression \"" + f.pattern + "\"";
            renderer_close(r);
            return false;
        }
        r.patterns.push_back(re);
    }
    return true;
}

void renderer_close(renderer &r) {
    for (regex_t &re : r.patterns) regfree(&re);
    r.patterns.clear();
}

std::string batch_json(const rvp::out_batch &batch) {
    ojson doc = ojson::object();
    for (const rvp::out_row &row : batch.rows) {
        std::string table;
        ojson obj = row_object(row, table);
        if (!doc.contains(table)) doc[table] = ojson::array();
        doc[table].push_back(std::move(obj));
    }
    return dump_document(doc);
}

std::string render_batch(renderer &r, const rvp::out_batch &batch) {
    if (batch.text.empty() && batch.rows.empty()) return std::string(); // a send with nothing new
    r.sent = true;
    if (r.filters.empty()) return batch.text;
    if (r.filters.back().what == filter::json) return batch_json(batch);
    std::string out;
    size_t count = 0;
    size_t pos = 0;
    while (pos < batch.text.size()) {
        size_t nl = batch.text.find('\n', pos);
        size_t end = nl == std::string::npos ? batch.text.size() : nl;
        std::string line = batch.text.substr(pos, end - pos);
        pos = end + 1;
        bool keep = true;
        size_t p = 0;
        for (const filter &f : r.filters) {
            if (f.what == filter::count) break;
            bool match = regexec(&r.patterns[p++], line.c_str(), 0, nullptr, 0) == 0;
            if (match != (f.what == filter::include)) {
                keep = false;
                break;
            }
        }
        if (!keep) continue;
        ++count;
        out += line + "\n";
    }
    if (r.filters.back().what == filter::count) return std::to_string(count) + "\n";
    return out;
}

std::string render_end(const renderer &r) {
    if (!r.sent && !r.filters.empty() && r.filters.back().what == filter::count) return "0\n";
    return std::string();
}

int renderer_sink(rxhandle, const rvp::out_batch &batch, void *user) {
    renderer &r = *static_cast<renderer *>(user);
    std::string out = render_batch(r, batch);
    if (out.empty()) return 0;
    std::fflush(stdout);
    return write_all(r.out_fd, out) ? 0 : -1;
}

} // namespace rvsh
