// Reading a file that holds a secret (a key, a token, a password list): it must be a regular
// file of this user that others cannot read, and it is read whole with a bound.
#pragma once

#include <sys/types.h>

#include <string>

namespace rvcommon {

struct secret_file_rule {
    mode_t forbidden_mode;  // permission bits that refuse the file (077: this user alone)
    const char *what;       // the refusal's text after "<path>: "
    bool follow_links;      // false: a link in the file's place is refused
    size_t max_bytes;       // larger files are refused
    const char *too_large;  // that refusal's text after "<path>: "
};

// The file's text in text, or false with the reason in err ("cannot open <path>: ...", "<path>:
// not a regular file", "<path>: <rule.what>", "<path>: <rule.too_large>").
bool read_secret_file(const std::string &path, const secret_file_rule &rule, std::string &text,
                      std::string &err);

} // namespace rvcommon
