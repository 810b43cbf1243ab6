// The folder of tools that take the library's command lines as they are, first on PATH.
#include "run/host_tools.h"

#include "run/library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

// The build sets both from the install folders.
#ifndef RVSH_COMPAT_RELDIR
#define RVSH_COMPAT_RELDIR "../libexec/runview/compat"
#endif
#ifndef RVSH_COMPAT_DIR
#define RVSH_COMPAT_DIR "/usr/local/libexec/runview/compat"
#endif

namespace rvsh {
namespace {

bool holds_tools(const std::string &dir) {
    std::string top = dir + "/top";
    struct stat st;
    return ::stat(top.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(top.c_str(), X_OK) == 0;
}

} // namespace

std::string compat_tools_dir() {
    for (const std::string &dir : {executable_dir() + "/" RVSH_COMPAT_RELDIR, std::string(RVSH_COMPAT_DIR)}) {
        if (holds_tools(dir)) return dir;
    }
    return "";
}

bool use_compat_tools() {
    std::string dir = compat_tools_dir();
    if (dir.empty()) return false;
    const char *path = std::getenv("PATH");
    // An empty or missing PATH means the system's default search, which stays after the folder.
    std::string rest = path != nullptr && path[0] != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
    return ::setenv("PATH", (dir + ":" + rest).c_str(), 1) == 0;
}

} // namespace rvsh
