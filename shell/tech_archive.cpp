#include "tech_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rvsh {

bool tech_archive_open(tech_archive &t, const std::string &path, std::string &err) {
    t.path = path;
    t.part = path + ".part";
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        err = path + ": " + std::strerror(EEXIST);
        return false;
    }
    t.fd = open(t.part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (t.fd < 0) {
        err = t.part + ": " + std::strerror(errno);
        return false;
    }
    t.a = archive_write_new();
    if (t.a == nullptr || archive_write_add_filter_gzip(t.a) != ARCHIVE_OK ||
        archive_write_set_format_pax_restricted(t.a) != ARCHIVE_OK || archive_write_open_fd(t.a, t.fd) != ARCHIVE_OK) {
        err = t.part + ": " + (t.a != nullptr && archive_error_string(t.a) != nullptr ? archive_error_string(t.a) : "cannot start the archive");
        std::string ignored;
        tech_archive_close(t, false, ignored);
        return false;
    }
    return true;
}

bool tech_archive_add(tech_archive &t, const std::string &name, const std::string &text, std::string &err) {
    archive_entry *e = archive_entry_new();
    if (e == nullptr) {
        err = "out of memory";
        return false;
    }
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(text.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    archive_entry_set_mtime(e, std::time(nullptr), 0);
    bool ok = archive_write_header(t.a, e) == ARCHIVE_OK &&
              (text.empty() || archive_write_data(t.a, text.data(), text.size()) == static_cast<la_ssize_t>(text.size()));
    if (!ok) err = t.part + ": " + (archive_error_string(t.a) != nullptr ? archive_error_string(t.a) : "cannot write");
    archive_entry_free(e);
    return ok;
}

bool tech_archive_close(tech_archive &t, bool keep, std::string &err) {
    bool ok = true;
    if (t.a != nullptr) {
        ok = archive_write_close(t.a) == ARCHIVE_OK;
        if (!ok) err = t.part + ": " + (archive_error_string(t.a) != nullptr ? archive_error_string(t.a) : "cannot finish");
        archive_write_free(t.a);
        t.a = nullptr;
    }
    if (t.fd >= 0) {
        ok = close(t.fd) == 0 && ok;
        t.fd = -1;
    }
    // A link, not a rename: an archive that came meanwhile is not written over.
    if (keep && ok && link(t.part.c_str(), t.path.c_str()) != 0) {
        err = t.path + ": " + std::strerror(errno);
        ok = false;
    }
    unlink(t.part.c_str());
    return ok;
}

} // namespace rvsh
