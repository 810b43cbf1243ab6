#include "rvagent_common/toml_keys.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace rvcommon {

size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

const char *nearest_key(const std::string &k, std::initializer_list<const char *> known) {
    const char *nearest = nullptr;
    size_t best = 3;
    for (const char *n : known) {
        size_t d = edit_distance(k, n);
        if (d < best) {
            best = d;
            nearest = n;
        }
    }
    return nearest;
}

bool only_known_keys(const toml::table &t, std::initializer_list<const char *> known,
                     const std::string &where, const std::string &origin, std::string &err) {
    const toml::key *first = nullptr;
    bool first_is_table = false;
    for (const auto &[key, value] : t) {
        // The name by value: clang 14 cannot capture a structured binding.
        std::string_view name = key.str();
        auto same = [name](const char *n) { return name == n; };
        if (std::find_if(known.begin(), known.end(), same) != known.end()) continue;
        if (first == nullptr || key.source().begin.line < first->source().begin.line) {
            first = &key;
            first_is_table = value.is_table() || value.is_array_of_tables();
        }
    }
    if (first == nullptr) return true;
    std::string k(first->str());
    err = origin + ":" + std::to_string(first->source().begin.line) + ": " +
          (where.empty() ? k : where + "." + k) + ": unknown " + (first_is_table ? "table" : "setting");
    if (const char *n = nearest_key(k, known)) err += std::string(" (did you mean \"") + n + "\"?)";
    return false;
}

} // namespace rvcommon
