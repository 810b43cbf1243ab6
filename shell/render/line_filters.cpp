// Control characters and the line filter stages.
#include "render/line_filters.h"

namespace rvsh {
namespace {

// The length of the UTF-8 sequence at s (0 when it is not one), and its code point.
size_t utf8_sequence(std::string_view s, size_t i, uint32_t &cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (c >= 0xF5 || len == 0 || i + len > s.size()) return 0;
    cp = c & (0x7Fu >> len);
    for (size_t k = 1; k < len; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    return overlong || surrogate || cp > 0x10FFFF ? 0 : len;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool matches(const filter &f, const std::string &line) { return pattern_matches(f.re, line); }

// Hands line to the stages from k on.
void push_from(line_filters &lf, size_t k, const std::string &line, std::string &out);

// A whole section leaves the section stage when it matched.
void release_section(line_filters &lf, size_t k, std::string &out) {
    stage_state &s = lf.state[k];
    if (s.held_matches) {
        for (const std::string &l : s.held) push_from(lf, k + 1, l, out);
    }
    s.held.clear();
    s.held_matches = false;
}

// The section stage: paragraphs end at an empty line (which goes with them); an indented
// section ends where the next line at the margin begins.
void section_line(line_filters &lf, size_t k, const std::string &line, std::string &out) {
    stage_state &s = lf.state[k];
    if (lf.sections == section_kind::paragraphs) {
        if (line.empty()) {
            if (!s.held.empty()) {
                s.held.push_back(line);
                release_section(lf, k, out);
            }
            return;
        }
    } else {
        bool indented = !line.empty() && is_blank(line[0]);
        if (!indented) release_section(lf, k, out);
        if (line.empty()) return;
    }
    s.held.push_back(line);
    if (matches(lf.filters[k], line)) s.held_matches = true;
}

void push_from(line_filters &lf, size_t k, const std::string &line, std::string &out) {
    for (; k < lf.filters.size(); ++k) {
        const filter &f = lf.filters[k];
        stage_state &s = lf.state[k];
        switch (f.what) {
        case filter::include:
            if (!matches(f, line)) return;
            break;
        case filter::exclude:
            if (matches(f, line)) return;
            break;
        case filter::begin:
            if (!s.begun && !matches(f, line)) return;
            s.begun = true;
            break;
        case filter::last:
            s.tail.push_back(line);
            if (s.tail.size() > f.number) s.tail.pop_front();
            return;
        case filter::count: ++s.count; return;
        case filter::section: section_line(lf, k, line, out); return;
        case filter::json: return; // never among line filters
        }
    }
    out += line;
    out += '\n';
}

} // namespace

void append_printable(std::string_view line, std::string &out) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (size_t i = 0; i < line.size();) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c == '\t') {
            out += '\t';
            ++i;
            continue;
        }
        uint32_t cp = 0;
        size_t len = c >= 0x80 ? utf8_sequence(line, i, cp) : 0;
        if (len == 0 || (cp >= 0x80 && cp <= 0x9F)) {
            out += '?';
            i += len == 0 ? 1 : len;
            continue;
        }
        out.append(line.substr(i, len));
        i += len;
    }
}

void line_filters_open(line_filters &lf, const std::vector<filter> &filters, section_kind sections) {
    lf.filters = filters;
    lf.sections = sections;
    lf.state.assign(filters.size(), stage_state{});
}

void line_filters_push(line_filters &lf, const std::string &line, std::string &out) { push_from(lf, 0, line, out); }

void line_filters_end_pass(line_filters &lf, std::string &out) {
    for (size_t k = 0; k < lf.filters.size(); ++k) {
        stage_state &s = lf.state[k];
        switch (lf.filters[k].what) {
        case filter::section: release_section(lf, k, out); break;
        case filter::last: {
            std::deque<std::string> tail;
            tail.swap(s.tail);
            for (const std::string &l : tail) push_from(lf, k + 1, l, out);
            break;
        }
        case filter::count: out += std::to_string(s.count) + "\n"; break;
        default: break;
        }
    }
    lf.state.assign(lf.filters.size(), stage_state{});
}

} // namespace rvsh
