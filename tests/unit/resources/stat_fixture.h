// /proc/stat fixtures for the sampling and report tests: files in a temporary directory of
// their own.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace test {

// A temporary directory, removed with everything in it.
struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/rv_stat_XXXXXX";
        const char *made = mkdtemp(tmpl);
        EXPECT_NE(made, nullptr);
        path = made != nullptr ? made : "";
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    // Writes a file and returns its path.
    std::string write(const std::string &name, const std::string &text) const {
        std::string file = path + "/" + name;
        FILE *f = std::fopen(file.c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        return file;
    }

    std::string missing() const { return path + "/missing"; }
};

} // namespace test
