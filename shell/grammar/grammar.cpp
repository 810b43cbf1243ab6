// The word tree of the command table and the walk that parsing, help and completion share.
#include "grammar/grammar.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace rvsh {
namespace {

std::vector<gnode> build() {
    std::vector<gnode> nodes(1);
    for (const command_entry &cmd : commands()) {
        int at = 0;
        std::string path;
        const char *p = cmd.words;
        while (*p != '\0') {
            const char *end = std::strchr(p, ' ');
            size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
            const value_kind *value = p[0] == '<' ? value_named(p, len) : nullptr;
            std::string keyword = value != nullptr ? std::string() : std::string(p, len);
            if (value == nullptr && p[0] == '<') throw std::logic_error("unknown placeholder in " + std::string(cmd.words));
            if (value == nullptr) path += (path.empty() ? "" : " ") + keyword;
            int next = -1;
            for (int c : nodes[at].children) {
                if (nodes[c].keyword == keyword && nodes[c].value == value) next = c;
            }
            if (next < 0) {
                gnode n;
                n.keyword = keyword;
                n.value = value;
                if (value == nullptr) {
                    for (const word_help &h : word_helps()) {
                        if (path == h.path) n.help = h.help;
                    }
                }
                nodes.push_back(n);
                next = static_cast<int>(nodes.size()) - 1;
                nodes[at].children.push_back(next);
            }
            at = next;
            p += len;
            if (*p == ' ') ++p;
        }
        if (nodes[at].command != nullptr) throw std::logic_error("two commands " + std::string(cmd.words));
        nodes[at].command = &cmd;
    }
    return nodes;
}

std::string range_text(const value_kind &v) {
    if (v.text) return std::string(v.what) + " of " + std::to_string(v.min) + " to " + std::to_string(v.max) + " characters";
    return std::string(v.what) + " from " + std::to_string(v.min) + " to " + std::to_string(v.max);
}

int value_child(const gnode &n) {
    for (int c : n.children) {
        if (grammar()[c].value != nullptr) return c;
    }
    return -1;
}

// The options a finished command may still take.
std::vector<const option_entry *> open_options(const walk_state &st) {
    std::vector<const option_entry *> out;
    const command_entry *cmd = grammar()[st.node].command;
    if (cmd == nullptr) return out;
    for (unsigned bit : {OPT_VDC, OPT_INTERVAL}) {
        if ((cmd->options & bit) != 0 && (st.given & bit) == 0) out.push_back(option_for(bit));
    }
    return out;
}

// "cpu, log, memory, vdc", with the value placeholder spelled out.
std::string allowed_text(const walk_state &st) {
    std::vector<std::string> words;
    const value_kind *value = nullptr;
    for (const candidate &c : walk_candidates(st)) {
        if (c.keyword) words.push_back(c.word);
    }
    if (st.pending != nullptr) value = st.pending->value;
    else if (!st.in_options && value_child(grammar()[st.node]) >= 0) value = grammar()[value_child(grammar()[st.node])].value;
    if (grammar()[st.node].command != nullptr) words.push_back("the end of the command");
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) out += (i == 0 ? "" : ", ") + words[i];
    if (value != nullptr) out += (out.empty() ? "" : ", or ") + range_text(*value);
    return out;
}

std::string where(const walk_state &st) {
    return st.path.empty() ? std::string() : " after \"" + st.path + "\"";
}

// Parses a decimal value; false with the message when it is not one or out of range.
bool take_value(const std::string &word, const value_kind &v, const std::string &owner, uint32_t &out,
                std::string &err) {
    bool digits = !word.empty() && word.size() <= 20 &&
                  std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
        err = "\"" + word + "\" is not " + v.what + " for \"" + owner + "\" (allowed: " + range_text(v) + ")";
        return false;
    }
    unsigned long long n = 0;
    for (char c : word) {
        n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > 0xFFFFFFFFull) break;
    }
    if (n < v.min || n > v.max) {
        err = word + " is out of range for \"" + owner + "\" (allowed: " + range_text(v) + ")";
        return false;
    }
    out = static_cast<uint32_t>(n);
    return true;
}

} // namespace

const std::vector<gnode> &grammar() {
    static const std::vector<gnode> nodes = build();
    return nodes;
}

bool walk_word(walk_state &st, const std::string &word, std::string &err) {
    const gnode &at = grammar()[st.node];
    if (st.pending != nullptr) {
        uint32_t v = 0;
        if (!take_value(word, *st.pending->value, st.pending->keyword, v, err)) return false;
        st.cmd.params.emplace_back(st.pending->value->param_id, v);
        st.path += " " + word;
        st.pending = nullptr;
        return true;
    }
    // Keywords and options that the word may stand for; an exact match beats longer ones
    // ("vdc" against "vdc-all").
    std::vector<int> kw;
    std::vector<const option_entry *> opts;
    if (!st.in_options) {
        for (int c : at.children) {
            if (grammar()[c].value == nullptr && grammar()[c].keyword.compare(0, word.size(), word) == 0) kw.push_back(c);
        }
    }
    for (const option_entry *o : open_options(st)) {
        if (std::string(o->keyword).compare(0, word.size(), word) == 0) opts.push_back(o);
    }
    int exact_kw = -1;
    const option_entry *exact_opt = nullptr;
    for (int c : kw) {
        if (grammar()[c].keyword == word) exact_kw = c;
    }
    for (const option_entry *o : opts) {
        if (word == o->keyword) exact_opt = o;
    }
    if (exact_kw >= 0) kw = {exact_kw}, opts.clear();
    else if (exact_opt != nullptr) opts = {exact_opt}, kw.clear();
    if (kw.size() + opts.size() > 1) {
        std::string list;
        for (int c : kw) list += (list.empty() ? "" : ", ") + grammar()[c].keyword;
        for (const option_entry *o : opts) list += (list.empty() ? "" : ", ") + std::string(o->keyword);
        err = "ambiguous word \"" + word + "\"" + where(st) + " (matches: " + list + ")";
        return false;
    }
    if (kw.size() == 1) {
        st.node = kw[0];
        st.path += (st.path.empty() ? "" : " ") + grammar()[kw[0]].keyword;
        return true;
    }
    if (opts.size() == 1) {
        st.in_options = true;
        st.pending = opts[0];
        st.given |= opts[0] == option_for(OPT_VDC) ? OPT_VDC : OPT_INTERVAL;
        st.path += " " + std::string(opts[0]->keyword);
        return true;
    }
    int vc = st.in_options ? -1 : value_child(at);
    if (vc >= 0 && grammar()[vc].value->text) {
        const value_kind &v = *grammar()[vc].value;
        if (word.size() < v.min || word.size() > v.max) {
            err = "\"" + word + "\" is not " + v.what + " for \"" + st.path + "\" (allowed: " + range_text(v) + ")";
            return false;
        }
        st.node = vc;
        st.cmd.text = word;
        st.cmd.params.emplace(st.cmd.params.begin(), 0, 0); // the text itself goes in cmd.text
        st.path += " " + word;
        return true;
    }
    if (vc >= 0 && !word.empty() && word[0] >= '0' && word[0] <= '9') {
        uint32_t v = 0;
        if (!take_value(word, *grammar()[vc].value, st.path, v, err)) return false;
        st.node = vc;
        st.cmd.params.emplace(st.cmd.params.begin(), 0, v); // the placeholder's parameter comes first
        st.path += " " + word;
        return true;
    }
    for (const option_entry &o : options()) {
        if (word == o.keyword && (st.given & (&o == option_for(OPT_VDC) ? OPT_VDC : OPT_INTERVAL)) != 0) {
            err = "\"" + word + "\" given twice";
            return false;
        }
    }
    err = "unknown word \"" + word + "\"" + where(st) + " (allowed: " + allowed_text(st) + ")";
    return false;
}

bool walk_finish(const walk_state &st, parsed_command &out, std::string &err) {
    if (st.pending != nullptr) {
        err = "\"" + std::string(st.pending->keyword) + "\" needs " + st.pending->value->what + " (allowed: " +
              range_text(*st.pending->value) + ")";
        return false;
    }
    const command_entry *cmd = grammar()[st.node].command;
    if (cmd == nullptr) {
        err = st.path.empty() ? "no command given (allowed: " + allowed_text(st) + ")"
                              : "incomplete command \"" + st.path + "\" (allowed next: " + allowed_text(st) + ")";
        return false;
    }
    out = st.cmd;
    out.command = cmd;
    out.words = st.path;
    out.cmd_id = (st.given & OPT_VDC) != 0 ? cmd->cmd_id_vdc : cmd->cmd_id;
    if (cmd->param_id != 0) {
        if (!out.params.empty() && out.params.front().first == 0) out.params.front().first = cmd->param_id;
        else out.params.emplace(out.params.begin(), cmd->param_id, 1); // presence: the value is not read
    }
    return true;
}

std::vector<candidate> walk_candidates(const walk_state &st) {
    std::vector<candidate> out;
    if (st.pending != nullptr) {
        out.push_back({st.pending->value->name, range_text(*st.pending->value), false});
        return out;
    }
    const gnode &at = grammar()[st.node];
    if (!st.in_options) {
        for (int c : at.children) {
            const gnode &n = grammar()[c];
            if (n.value == nullptr) out.push_back({n.keyword, n.help, true});
        }
    }
    for (const option_entry *o : open_options(st)) out.push_back({o->keyword, o->help, true});
    std::sort(out.begin(), out.end(), [](const candidate &a, const candidate &b) { return a.word < b.word; });
    int vc = st.in_options ? -1 : value_child(at);
    if (vc >= 0) out.push_back({grammar()[vc].value->name, range_text(*grammar()[vc].value), false});
    if (at.command != nullptr) {
        out.push_back({"<cr>", "Run the command", false});
        out.push_back({"|", "Filter the output", false});
    }
    return out;
}

} // namespace rvsh
