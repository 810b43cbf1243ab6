#include "rvagent_common/secret_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rvcommon {

bool read_secret_file(const std::string &path, const secret_file_rule &rule, std::string &text,
                      std::string &err) {
    int flags = O_RDONLY | O_CLOEXEC | (rule.follow_links ? 0 : O_NOFOLLOW);
    int fd = open(path.c_str(), flags);
    if (fd < 0) {
        err = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        err = path + ": not a regular file";
        return false;
    }
    if (st.st_uid != geteuid() || (st.st_mode & rule.forbidden_mode) != 0) {
        close(fd);
        err = path + ": " + rule.what;
        return false;
    }
    // One byte more than the bound is read, so that a file that grew since fstat is refused too.
    std::string got(rule.max_bytes + 1, '\0');
    size_t at = 0;
    while (at < got.size()) {
        ssize_t n = read(fd, got.data() + at, got.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = "cannot read " + path + ": " + std::strerror(errno);
            close(fd);
            explicit_bzero(got.data(), got.size());
            return false;
        }
        if (n == 0) break;
        at += static_cast<size_t>(n);
    }
    close(fd);
    if (at > rule.max_bytes) {
        explicit_bzero(got.data(), got.size());
        err = path + ": " + rule.too_large;
        return false;
    }
    text.assign(got.data(), at);
    explicit_bzero(got.data(), got.size());
    return true;
}

} // namespace rvcommon
