#include "own/tech_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <dlfcn.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rvsh {
namespace {

// libarchive and the compressors it links are loaded only when an archive is made: every other
// command of the shell starts without them.
constexpr const char *LIBARCHIVE_SONAME = "libarchive.so.13";

struct archive_calls {
    decltype(&archive_write_new) write_new;
    decltype(&archive_write_add_filter_gzip) add_filter_gzip;
    decltype(&archive_write_set_format_pax_restricted) set_format_pax_restricted;
    decltype(&archive_write_open_fd) open_fd;
    decltype(&archive_error_string) error_string;
    decltype(&archive_entry_new) entry_new;
    decltype(&archive_entry_set_pathname) entry_set_pathname;
    decltype(&archive_entry_set_size) entry_set_size;
    decltype(&archive_entry_set_filetype) entry_set_filetype;
    decltype(&archive_entry_set_perm) entry_set_perm;
    decltype(&archive_entry_set_mtime) entry_set_mtime;
    decltype(&archive_write_header) write_header;
    decltype(&archive_write_data) write_data;
    decltype(&archive_entry_free) entry_free;
    decltype(&archive_write_close) write_close;
    decltype(&archive_write_free) write_free;
};

template <typename F> bool find(void *lib, const char *name, F &out) {
    out = reinterpret_cast<F>(dlsym(lib, name));
    return out != nullptr;
}

// The calls, or null with the loader's message in err.
const archive_calls *calls(std::string &err) {
    static archive_calls c{};
    static bool loaded = false;
    if (loaded) return &c;
    void *lib = dlopen(LIBARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char *why = dlerror();
        err = std::string("cannot load ") + LIBARCHIVE_SONAME + ": " + (why != nullptr ? why : "not found");
        return nullptr;
    }
    loaded = find(lib, "archive_write_new", c.write_new) && find(lib, "archive_write_add_filter_gzip", c.add_filter_gzip) &&
             find(lib, "archive_write_set_format_pax_restricted", c.set_format_pax_restricted) &&
             find(lib, "archive_write_open_fd", c.open_fd) && find(lib, "archive_error_string", c.error_string) &&
             find(lib, "archive_entry_new", c.entry_new) && find(lib, "archive_entry_set_pathname", c.entry_set_pathname) &&
             find(lib, "archive_entry_set_size", c.entry_set_size) &&
             find(lib, "archive_entry_set_filetype", c.entry_set_filetype) &&
             find(lib, "archive_entry_set_perm", c.entry_set_perm) && find(lib, "archive_entry_set_mtime", c.entry_set_mtime) &&
             find(lib, "archive_write_header", c.write_header) && find(lib, "archive_write_data", c.write_data) &&
             find(lib, "archive_entry_free", c.entry_free) && find(lib, "archive_write_close", c.write_close) &&
             find(lib, "archive_write_free", c.write_free);
    if (!loaded) {
        err = std::string(LIBARCHIVE_SONAME) + " lacks a call of its interface";
        return nullptr;
    }
    return &c;
}

std::string archive_error(const archive_calls &c, archive *a, const char *otherwise) {
    const char *e = a != nullptr ? c.error_string(a) : nullptr;
    return e != nullptr ? e : otherwise;
}

} // namespace

bool tech_archive_open(tech_archive &t, const std::string &path, std::string &err) {
    t.path = path;
    t.part = path + ".part";
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        err = path + ": " + std::strerror(EEXIST);
        return false;
    }
    const archive_calls *c = calls(err);
    if (c == nullptr) return false;
    t.fd = open(t.part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (t.fd < 0) {
        err = t.part + ": " + std::strerror(errno);
        return false;
    }
    t.a = c->write_new();
    if (t.a == nullptr || c->add_filter_gzip(t.a) != ARCHIVE_OK || c->set_format_pax_restricted(t.a) != ARCHIVE_OK ||
        c->open_fd(t.a, t.fd) != ARCHIVE_OK) {
        err = t.part + ": " + archive_error(*c, t.a, "cannot start the archive");
        std::string ignored;
        tech_archive_close(t, false, ignored);
        return false;
    }
    return true;
}

bool tech_archive_add(tech_archive &t, const std::string &name, const std::string &text, std::string &err) {
    const archive_calls *c = calls(err);
    if (c == nullptr || t.a == nullptr) return false;
    archive_entry *e = c->entry_new();
    if (e == nullptr) {
        err = "out of memory";
        return false;
    }
    c->entry_set_pathname(e, name.c_str());
    c->entry_set_size(e, static_cast<la_int64_t>(text.size()));
    c->entry_set_filetype(e, AE_IFREG);
    c->entry_set_perm(e, 0600);
    c->entry_set_mtime(e, std::time(nullptr), 0);
    bool ok = c->write_header(t.a, e) == ARCHIVE_OK &&
              (text.empty() || c->write_data(t.a, text.data(), text.size()) == static_cast<la_ssize_t>(text.size()));
    if (!ok) err = t.part + ": " + archive_error(*c, t.a, "cannot write");
    c->entry_free(e);
    return ok;
}

bool tech_archive_close(tech_archive &t, bool keep, std::string &err) {
    bool ok = true;
    const archive_calls *c = t.a != nullptr ? calls(err) : nullptr;
    if (c != nullptr) {
        ok = c->write_close(t.a) == ARCHIVE_OK;
        if (!ok) err = t.part + ": " + archive_error(*c, t.a, "cannot finish");
        c->write_free(t.a);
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
