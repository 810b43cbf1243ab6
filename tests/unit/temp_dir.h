// A fresh temporary directory for one test's files, removed with everything in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace test {

struct temp_dir {
    std::filesystem::path path;

    temp_dir() {
        char pattern[] = "/tmp/rv_test_XXXXXX";
        const char *made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        if (made != nullptr) path = made;
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    // Writes a file with exactly these bytes and returns its path.
    std::string file(const std::string &name, const std::string &content) const {
        std::filesystem::path p = path / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    std::string write(const std::string &name, const std::string &content) const { return file(name, content); }

    // A path in the directory that names no file.
    std::string missing() const { return (path / "missing").string(); }
};

} // namespace test
