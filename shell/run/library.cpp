// dlopen/dlsym of librunview.so.1.
#include "run/library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>

// The build sets both from the install folders and the library's soname.
#ifndef RVSH_LIBRARY_RELDIR
#define RVSH_LIBRARY_RELDIR "../lib"
#endif
#ifndef RVSH_LIBRARY_NAME
#define RVSH_LIBRARY_NAME "librunview.so.1"
#endif

namespace rvsh {
namespace {

void *g_library = nullptr;

} // namespace

std::string executable_dir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string default_library_path() {
    const char *env = std::getenv("RVSH_LIBRARY");
    if (env != nullptr && env[0] != '\0') return env;
    // Where the library is installed relative to rvsh (the build names it); else the loader's own
    // search by its soname, which finds it in the system's library folders.
    std::string beside = executable_dir() + "/" RVSH_LIBRARY_RELDIR "/" RVSH_LIBRARY_NAME;
    if (::access(beside.c_str(), F_OK) == 0) return beside;
    return RVSH_LIBRARY_NAME;
}

bool library_open(const std::string &path, std::string &err) {
    void *h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char *why = ::dlerror();
        err = "cannot load " + path + ": " + (why != nullptr ? why : "unknown error");
        return false;
    }
    g_library = h;
    return true;
}

handler_fn library_handler(const char *name) {
    if (g_library == nullptr) return nullptr;
    ::dlerror();
    void *sym = ::dlsym(g_library, name);
    return reinterpret_cast<handler_fn>(sym);
}

} // namespace rvsh
