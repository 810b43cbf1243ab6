// Files for the targets whose code reads files by path: one folder per fuzzing process (removed
// when it ends), files in it written from the input.
#pragma once

#include "byte_stream.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fz {

// The folder, made on first use under $TMPDIR (or /tmp).
inline const std::string &scratch_dir() {
    static const std::string dir = [] {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/rvfuzz-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) fail("cannot make a scratch folder");
        std::string made = buf.data();
        static std::string to_remove = made;
        std::atexit([] {
            std::string cmd = "rm -rf '" + to_remove + "'";
            [[maybe_unused]] int rc = std::system(cmd.c_str());
        });
        return made;
    }();
    return dir;
}

// Writes bytes to name in the folder (replacing it) with mode; returns the file's path.
inline std::string write_file(const std::string &name, const std::vector<uint8_t> &bytes, mode_t mode = 0600) {
    std::string path = scratch_dir() + "/" + name;
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) fail("cannot write a scratch file");
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) fail("cannot write a scratch file");
        done += static_cast<size_t>(n);
    }
    fchmod(fd, mode);
    close(fd);
    return path;
}

} // namespace fz
