// Fuzz target: the readers of /proc over any file contents: the agent's (a process's stat with
// any name, schedstat, syscall, limits, status and smaps_rollup; the host's stat, loadavg and
// meminfo; terminal names) and the library's cpu lines of /proc/stat. The input's first byte
// picks the reader, the rest is the file's text (for status, a 16-bit length splits it from
// smaps_rollup), given as the reader has it: NUL-terminated, in a block of exactly that size.
#include "byte_stream.h"

#include "proc/procfs.h"
#include "resources/cpu_sampling.h"

#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

enum reader {
    READ_STAT,
    READ_SCHEDSTAT,
    READ_SYSCALL,
    READ_LIMITS,
    READ_MEM_USAGE,
    READ_HOST_CPU,
    READ_HOST_LOAD,
    READ_HOST_MEM,
    READ_TTY_NAME,
    READ_CPU_LINES,
    READER_COUNT
};

// The text as a reader holds it after its read.
std::unique_ptr<char[]> as_text(const std::vector<uint8_t> &bytes) {
    std::unique_ptr<char[]> t(new char[bytes.size() + 1]);
    if (!bytes.empty()) std::memcpy(t.get(), bytes.data(), bytes.size());
    t[bytes.size()] = '\0';
    return t;
}

void check_terminated(const char *text, size_t size, const char *what) {
    if (size != 0 && strnlen(text, size) == size) fz::fail(what);
}

// The library reads /proc/stat by path: the text goes into a memory file it opens by name.
void library_cpu_lines(const std::vector<uint8_t> &bytes) {
    static int fd = memfd_create("proc_stat", MFD_CLOEXEC);
    if (fd < 0) fz::fail("cannot make a memory file");
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        fz::fail("cannot write the memory file");
    int n = rv::count_cpu_lines_in(path.c_str());
    if (n < 0) fz::fail("a negative count of cpu lines");
    if (n == 0) return;
    std::unique_ptr<cpu_sample[]> samples(new cpu_sample[static_cast<size_t>(n)]);
    rv::read_cpu_samples_in(path.c_str(), samples.get(), n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::byte_stream s(data, size);
    int which = s.u8() % READER_COUNT;
    switch (which) {
    case READ_STAT: {
        auto text = as_text(s.rest());
        rva::proc_stat st;
        if (rva::parse_proc_stat(text.get(), 42, st))
            check_terminated(st.comm, sizeof st.comm, "a process name without its end");
        break;
    }
    case READ_SCHEDSTAT: {
        uint64_t run = 0, slices = 0;
        rva::parse_schedstat(as_text(s.rest()).get(), run, slices);
        break;
    }
    case READ_SYSCALL: {
        uint64_t sp = 0, pc = 0;
        rva::parse_syscall_regs(as_text(s.rest()).get(), sp, pc);
        break;
    }
    case READ_LIMITS: {
        uint64_t kb = 0;
        rva::parse_as_limit_kb(as_text(s.rest()).get(), kb);
        break;
    }
    case READ_MEM_USAGE: {
        size_t name_size = s.u16() % 300;
        bool has_rollup = s.flag();
        auto status = as_text(s.bytes(s.u16()));
        auto rollup = as_text(s.rest());
        std::unique_ptr<char[]> name(new char[name_size + 1]);
        std::memset(name.get(), 'x', name_size + 1);
        uint64_t virt = 0, pss = 0, rss = 0;
        bool pss_read = false;
        if (rva::parse_mem_usage(status.get(), has_rollup ? rollup.get() : nullptr, name.get(),
                                 name_size, virt, pss, rss, pss_read) &&
            name_size > 0 && std::strncmp(status.get(), "Name:", 5) == 0)
            check_terminated(name.get(), name_size, "a status name without its end");
        break;
    }
    case READ_HOST_CPU: {
        rva::host_cpu cpu;
        rva::parse_host_cpu(as_text(s.rest()).get(), cpu);
        break;
    }
    case READ_HOST_LOAD: {
        rva::host_load load;
        rva::parse_loadavg(as_text(s.rest()).get(), load);
        break;
    }
    case READ_HOST_MEM: {
        rva::host_mem mem;
        rva::parse_host_mem(as_text(s.rest()).get(), mem);
        break;
    }
    case READ_TTY_NAME: {
        size_t out_size = s.u8() % 24 + 1;
        uint32_t tty_nr = s.u32();
        std::unique_ptr<char[]> out(new char[out_size]);
        rva::tty_name(tty_nr, out.get(), out_size);
        check_terminated(out.get(), out_size, "a terminal name without its end");
        break;
    }
    default:
        library_cpu_lines(s.rest());
        break;
    }
    return 0;
}
