// Finding the core the kernel wrote for a service, keeping it under its own name, and keeping
// the kept ones within their budget.
#include "cores.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace rva {
namespace {

// Takes at most 255 bytes with one read. A file that cannot be opened, cannot be read or is empty
// gives "" alike, so callers need a default for that case.
std::string read_proc_text(const char *path) {
    char buf[256];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return "";
    std::string s(buf, static_cast<size_t>(n));
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Text taken as it stands in a glob pattern.
void append_literal(std::string &out, const std::string &text) {
    // Each glob metacharacter gets a backslash, so a folder such as "/srv/a[1]" becomes
    // "/srv/a\[1\]" and matches only itself.
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
}

// Something must stand before the suffix: "web.core" passes, ".core" alone does not. prune_cores
// counts and removes only names that pass here.
bool is_core_name(const char *name) {
    size_t n = std::strlen(name);
    return n > 5 && std::strcmp(name + n - 5, ".core") == 0;
}

// The folder at path opened without following a link (nor one as its parent), made first when
// make; its fd, or -1 with the reason in err.
int open_folder(const std::string &path, bool make, std::string &err) {
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    int pfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (pfd < 0) {
        err = parent + (errno == ELOOP || errno == ENOTDIR ? ": not a folder, or a symbolic link, not followed"
                                                           : ": " + std::string(std::strerror(errno)));
        return -1;
    }
    if (make && mkdirat(pfd, leaf.c_str(), 0700) != 0 && errno != EEXIST) {
        err = path + ": " + std::strerror(errno);
        close(pfd);
        return -1;
    }
    int fd = openat(pfd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int open_errno = errno;
    struct stat st;
    bool link = fd < 0 && fstatat(pfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    close(pfd);
    if (fd < 0) {
        err = path + (link ? ": a symbolic link, not followed" : ": " + std::string(std::strerror(open_errno)));
        return -1;
    }
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        err = path + ": not the agent's own folder (uid " + std::to_string(st.st_uid) + ")";
        close(fd);
        return -1;
    }
    return fd;
}

// A copy for a core on another filesystem than the cores' folder; false when it failed.
bool copy_file(const std::string &from, int dir_fd, const std::string &name) {
    int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    int out = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            off += w;
        }
        if (!ok) break;
    }
    close(in);
    if (close(out) != 0) ok = false;
    if (!ok) unlinkat(dir_fd, name.c_str(), 0);
    return ok;
}

} // namespace

core_pattern read_core_pattern() {
    core_pattern p;
    p.text = read_proc_text("/proc/sys/kernel/core_pattern");
    // Also keeps text from being empty, which the look at its first character relies on.
    if (p.text.empty()) p.text = "core";
    p.piped = p.text[0] == '|';
    p.uses_pid = read_proc_text("/proc/sys/kernel/core_uses_pid") == "1";
    return p;
}

// With the pattern "core.%e.%p", folder "/srv/web" and pid 412 the result is
// "/srv/web/core.*.412".
std::string core_glob(const core_pattern &p, const std::string &cwd, pid_t pid, int sig) {
    std::string out;
    // The kernel resolves a relative pattern against the dying process's working folder, so that
    // folder goes in front, escaped.
    if (p.text[0] != '/') {
        append_literal(out, cwd);
        out += '/';
    }
    std::string pid_text = std::to_string(pid);
    bool has_pid = false;
    for (size_t i = 0; i < p.text.size(); ++i) {
        char c = p.text[i];
        if (c != '%') {
            append_literal(out, std::string(1, c));
            continue;
        }
        if (++i >= p.text.size()) break; // a lone '%' at the end stands for nothing
        switch (p.text[i]) {
        case '%': out += '%'; break;
        case 'p': case 'P': case 'i': case 'I':
            has_pid = true;
            out += pid_text; // the crashing thread of a service is taken to be its main one
            break;
        case 'u': out += std::to_string(getuid()); break;
        case 'g': out += std::to_string(getgid()); break;
        case 's': out += std::to_string(sig); break;
        case 'h': {
            char host[256] = {};
            gethostname(host, sizeof host - 1);
            append_literal(out, host);
            break;
        }
        case 'c': {
            rlimit lim{};
            getrlimit(RLIMIT_CORE, &lim);
            out += std::to_string(static_cast<unsigned long long>(lim.rlim_cur));
            break;
        }
        default: out += '*'; // the time, the program's name or path, the dump mode...
        }
    }
    // The pattern "core" for pid 412 becomes "core.412"; a pattern that already gave the pid gets
    // no second one.
    if (p.uses_pid && !has_pid) out += "." + pid_text;
    return out;
}

bool core_names_collide(const core_pattern &p) {
    return !p.piped && !p.uses_pid && p.text.find("%p") == std::string::npos &&
           p.text.find("%P") == std::string::npos;
}

bool name_cores_by_pid(std::string &err) {
    int fd = open("/proc/sys/kernel/core_uses_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "1\n", 2) != 2) {
        err = std::string("cannot set kernel.core_uses_pid: ") + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    return true;
}

int open_cores_folder(const std::string &cores_dir, std::string &err) { return open_folder(cores_dir, true, err); }

unsigned prune_cores(const std::string &dir, uint64_t budget_bytes) {
    std::string err;
    int fd = open_folder(dir, false, err);
    if (fd < 0) return 0;
    unsigned removed = prune_cores(fd, budget_bytes);
    close(fd);
    return removed;
}

unsigned prune_cores(int dir_fd, uint64_t budget_bytes) {
    if (budget_bytes == 0) return 0;
    struct core_file {
        std::string path;
        int64_t mtime_ns;
        uint64_t size;
    };
    std::vector<core_file> files;
    int own = dup(dir_fd); // closedir closes it
    DIR *d = own >= 0 ? fdopendir(own) : nullptr;
    if (d == nullptr) {
        if (own >= 0) close(own);
        return 0;
    }
    rewinddir(d);
    while (dirent *e = readdir(d)) {
        if (!is_core_name(e->d_name)) continue;
        std::string path = e->d_name;
        struct stat st;
        if (fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        files.push_back({path, ns, static_cast<uint64_t>(st.st_size)});
    }
    closedir(d);
    std::sort(files.begin(), files.end(), [](const core_file &a, const core_file &b) {
        return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.path < b.path;
    });
    uint64_t total = 0;
    for (const core_file &f : files) total += f.size;
    unsigned removed = 0;
    for (const core_file &f : files) {
        if (total <= budget_bytes) break;
        if (unlinkat(dir_fd, f.path.c_str(), 0) == 0) {
            total -= f.size;
            ++removed;
        }
    }
    return removed;
}

kept_core keep_core(const core_pattern &p, const std::string &cwd, pid_t pid, int sig,
                    int64_t started_at, const std::string &core_name, const std::string &cores_dir,
                    uint64_t budget_bytes) {
    kept_core k;
    if (p.piped) {
        k.note = "taken by the system's core handler (core_pattern " + p.text + ")";
        return k;
    }
    std::string pattern = core_glob(p, cwd, pid, sig);
    glob_t g{};
    std::string found;
    int64_t newest = -1;
    if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            struct stat st;
            // A regular file written since the service started (never a link someone left there).
            if (lstat(g.gl_pathv[i], &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime < started_at) continue;
            if (st.st_mtime > newest) {
                newest = st.st_mtime;
                found = g.gl_pathv[i];
            }
        }
    }
    globfree(&g);
    if (found.empty()) {
        k.note = "not found (core_pattern " + p.text + ")";
        return k;
    }
    struct stat st;
    if (lstat(found.c_str(), &st) != 0) {
        k.note = "not found (core_pattern " + p.text + ")";
        return k;
    }
    if (budget_bytes != 0 && static_cast<uint64_t>(st.st_size) > budget_bytes) {
        unlink(found.c_str());
        k.note = "not kept: " + std::to_string(st.st_size) + " bytes, more than the budget of " +
                 std::to_string(budget_bytes) + " (core_budget_mb)";
        return k;
    }
    int dir_fd = open_cores_folder(cores_dir, k.refused);
    if (dir_fd < 0) {
        k.path = found; // left where the kernel put it
        return k;
    }
    if (renameat(AT_FDCWD, found.c_str(), dir_fd, core_name.c_str()) != 0) {
        if (errno != EXDEV || !copy_file(found, dir_fd, core_name)) {
            close(dir_fd);
            k.path = found;
            return k;
        }
        unlink(found.c_str());
    }
    k.path = cores_dir + "/" + core_name;
    k.trimmed = prune_cores(dir_fd, budget_bytes);
    close(dir_fd);
    return k;
}

namespace {

// "<id>_<service>.<pid>.core": the service and the pid, when the name is one the agent made.
void parse_core_name(const std::string &name, kept_core_file &out) {
    out.service = "-";
    std::string stem = name.substr(0, name.size() - 5); // without ".core"
    size_t dot = stem.rfind('.');
    size_t under = stem.find('_');
    if (dot == std::string::npos || under == std::string::npos || under >= dot) return;
    std::string pid = stem.substr(dot + 1);
    if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) return;
    out.pid = static_cast<pid_t>(std::stol(pid));
    out.service = stem.substr(under + 1, dot - under - 1);
    if (out.service.empty()) out.service = "-";
}

} // namespace

std::vector<kept_core_file> list_kept_cores(const std::string &dir) {
    std::vector<kept_core_file> out;
    std::vector<int64_t> mtime_ns;
    std::string err;
    int dir_fd = open_folder(dir, false, err);
    DIR *d = dir_fd >= 0 ? fdopendir(dir_fd) : nullptr;
    if (d == nullptr) {
        if (dir_fd >= 0) close(dir_fd);
        return out;
    }
    while (dirent *e = readdir(d)) {
        if (!is_core_name(e->d_name)) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        kept_core_file k;
        parse_core_name(e->d_name, k);
        k.time = static_cast<int64_t>(st.st_mtim.tv_sec);
        k.size = static_cast<uint64_t>(st.st_size);
        k.path = path;
        out.push_back(std::move(k));
        mtime_ns.push_back(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    }
    closedir(d);
    std::vector<size_t> order(out.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return mtime_ns[a] != mtime_ns[b] ? mtime_ns[a] < mtime_ns[b] : out[a].path < out[b].path;
    });
    std::vector<kept_core_file> sorted;
    sorted.reserve(out.size());
    for (size_t i : order) sorted.push_back(std::move(out[i]));
    return sorted;
}

} // namespace rva
