// Process log records as the system manager sends them, and log files in a per-test directory.
#pragma once

#include "temp_dir.h"

#include "record_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace test {

struct log_fields {
    int32_t pid = 100;
    int32_t log_time = 0;
    uint8_t normal_exit = 1, stack = 0, core = 0;
    std::string entry = "1a_proc"; // at most 64 bytes; 64 leaves no NUL
    std::string path = "/nonexistent/log";
};

// The 80-byte head, then the path and its NUL.
inline std::vector<uint8_t> log_record(const log_fields &f) {
    std::vector<uint8_t> b(80 + f.path.size() + 1, 0);
    put_be32(b, 0, static_cast<uint32_t>(f.pid));
    put_be32(b, 4, static_cast<uint32_t>(f.log_time));
    put_be32(b, 8, 0x01020304);
    b[12] = f.normal_exit;
    b[13] = f.stack;
    b[14] = f.core;
    put_text(b, 16, f.entry, 64);
    put_text(b, 80, f.path, f.path.size());
    return b;
}

// The request's cursor_name as text (up to its NUL).
inline std::string request_name(const std::vector<uint8_t> &req) {
    return std::string(reinterpret_cast<const char *>(req.data() + 16), strnlen(reinterpret_cast<const char *>(req.data() + 16), 64));
}



} // namespace test
