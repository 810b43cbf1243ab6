// Printing the log files of process log entries: of one process id, or of every entry of a VDC.
#include "frame/frame.h"
#include "process/proc_log_rec.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rv {
namespace {

// One read delivers at most 254 characters and the NUL.
constexpr size_t LINE_SIZE = 255;

// Opens the log file a record names, if it is a regular file. A FIFO would block the command in
// its open and a device such as /dev/zero would never end, so neither is read (the open does
// not wait, and an open that would have is refused like any other).
std::FILE *open_log_file(const char *path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    std::FILE *file = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) file = fdopen(fd, "r");
    if (file == nullptr) close(fd);
    return file;
}

// Writes the record's log file piece by piece, each piece a field with this tag, then "\n".
void print_log_file(rxhandle rx, const proc_log_rec *rec, uint32_t tag) {
    const char *path = proc_log_path(rec);
    std::FILE *file = open_log_file(path);
    if (file == nullptr) {
        std::printf("Error: Can not open file %s\n", path);
        return;
    }
    char line[LINE_SIZE];
    for (;;) {
        std::memset(line, 0, sizeof line);
        if (std::fgets(line, sizeof line, file) == nullptr) break;
        cmd_prt_arg arg;
        cmd_prt_arg_make(&arg, tag, line, sizeof line);
        cmd_prt(rx, "%s", &arg);
    }
    cmd_prt(rx, "\n");
    std::fclose(file);
}

// Prints the log files of one listing. A record whose path does not end within its reply is
// not opened: reading for its NUL would run past the reply, and a cut path could name another
// file. Its cursor still moves the listing on.
void print_log_files(cmd_paraminfo *ctx, rxhandle rx, uint32_t info_type, uint32_t pid, uint16_t vdc,
                     bool by_pid) {
    pager p;
    pager_start(&p, ctx, info_type, 0, pid, "", vdc, NODE_LOCAL, PROC_LOG_REC_SIZE);
    while (proc_log_rec *rec = proc_log_page(&p)) {
        if (!proc_log_reply_has_path(p.record, p.record_len)) continue;
        if (by_pid) disp_process_log_content_pid(rx, rec);
        else disp_process_log_content_detail(rx, rec);
    }
    pager_end(&p);
}

} // namespace
} // namespace rv

extern "C" void disp_process_log_content_detail(rxhandle rx, proc_log_rec *rec) {
    rv::print_log_file(rx, rec, 0x30FF0023);
}

extern "C" void disp_process_log_content_pid(rxhandle rx, proc_log_rec *rec) {
    rv::print_log_file(rx, rec, 0x30FF0024);
}

extern "C" int runview_cli_show_proc_log_pid(cmd_paraminfo *ctx) {
    uint16_t vdc = rv::find_vdc_param(ctx);
    rxhandle rx = cmd_paraminfo_to_rxhandle(ctx);
    if (rx == 0) return 1;
    uint32_t pid = rv::find_pid_param(ctx);
    if (pid == 0) {
        std::printf("Wrong pid: %d\n", static_cast<int>(pid));
        return 1;
    }
    rv::print_log_files(ctx, rx, INFO_LOG_PID, pid, vdc, true);
    rv::send_output(rx, "runview_cli_show_proc_log_pid", 1893);
    return 0;
}

extern "C" int runview_cli_show_proc_log_details(cmd_paraminfo *ctx) {
    uint16_t vdc = rv::find_vdc_param(ctx);
    rxhandle rx = cmd_paraminfo_to_rxhandle(ctx);
    if (rx == 0) return 1;
    rv::print_log_files(ctx, rx, INFO_LOG_DETAILS, 0, vdc, false);
    rv::send_output(rx, "runview_cli_show_proc_log_details", 1932);
    return 0;
}
