// The agent tests' harness: a real rvagent per test (through the rig), and the platform calls
// to ask it.
#include "harness.h"

#include <runview/host_transport.h>
#include <runview/wire.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <unistd.h>

namespace it {

// Starts an agent for a test and turns its raw replies into rows a test can compare. start_agent
// aims the platform's transport at the new agent's socket, so the exchanges that follow go there.
// Both pagers send their requests through exchange, one GETNEXT a row, and build the next
// request's cursor from the row just read. The remaining helpers read /proc, a folder or the group
// database without asking the agent.
bool start_agent(const rig::temp_dir &dir, const std::string &config_text, rig::agent_process &out) {
    out = rig::agent_in(dir.path);
    {
        std::ofstream f(out.config);
        f << config_text;
    }
    std::string err;
    if (!rig::start_agent(out, err)) return false;
    rvp::transport_set_socket_path(out.socket);
    return true;
}

reply exchange(uint32_t opcode, uint32_t kind, const void *req, uint32_t req_len, uint32_t node) {
    uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
    void *rep = nullptr;
    // Goes in as the request's length and comes back as the reply's, which is why the body is
    // copied by len and not by req_len.
    uint32_t len = req_len;
    uint8_t ctx_a[64] = {}, ctx_b[64] = {};
    int rc = node == NODE_LOCAL
                 ? cmi_req_resp(opcode, kind, req, &rep, &len, ctx_a, ctx_b, 91, q, 10)
                 : cmi_remote_req_resp(opcode, kind, req, &rep, &len, ctx_a, ctx_b, 91, node, q, 10);
    reply r{rc, {}, rep == nullptr};
    if (rep != nullptr) {
        auto *p = static_cast<uint8_t *>(rep);
        r.body.assign(p, p + len);
        // The reply buffer is the caller's to free; the body holds its own copy by now.
        std::free(rep);
    }
    if (q != RV_NO_QUEUE) mts_unbind(q, 0);
    return r;
}

namespace {

uint32_t word(const uint8_t *rec, size_t off, bool net) {
    uint32_t v;
    // Copied bytewise because the record pointer need not be aligned for a uint32_t.
    std::memcpy(&v, rec + off, 4);
    return net ? ntohl(v) : v;
}

// Stops at max when a field fills its whole width and has no terminating zero.
std::string text(const uint8_t *p, size_t max) {
    return std::string(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), max));
}

} // namespace

// Reads up to byte 188 (156 + 32) without a length, so the caller checks the size first. Only the
// words depend on net; characters and texts are taken as they are.
proc_row parse_proc(const uint8_t *rec, bool net) {
    proc_row r;
    r.cursor_key = word(rec, 4, net);
    r.pid = word(rec, 8, net);
    r.state = static_cast<char>(rec[20]);
    r.tty = text(rec + 21, 7);
    r.pc = word(rec, 28, net);
    r.stack_ptr = word(rec, 32, net);
    r.stack_base = word(rec, 36, net);
    r.name = text(rec + 40, 64);
    r.invoked = word(rec, 104, net);
    r.start_cnt = word(rec, 108, net);
    r.type = word(rec, 112, net);
    r.mem_limit = word(rec, 116, net);
    r.mem_alloc = word(rec, 128, net);
    r.mem_used = word(rec, 132, net);
    r.usecs = word(rec, 144, net);
    r.runtime_ms = word(rec, 152, net);
    r.cpu_1sec = text(rec + 156, 32);
    return r;
}

std::vector<proc_row> page_listing(uint32_t info_type, uint32_t vdc,
                                   const std::function<void(size_t)> &between) {
    std::vector<proc_row> rows;
    uint32_t a = 0, b = 0;
    for (int guard = 0; guard < 200000; ++guard) {
        std::vector<uint8_t> req = info_request(a, b, info_type, vdc);
        reply r = exchange(3621, REQ_GETNEXT, req.data(), 80);
        // An error ends the paging just as the end of the listing does, and the rows read so far
        // are returned.
        if (r.rc != 0 || r.null_reply || r.body.size() < 188) break;
        proc_row row = parse_proc(r.body.data());
        rows.push_back(row);
        a = row.cursor_key;
        b = row.pid;
        // Runs before the next request, so a test can change things in the middle of a listing.
        if (between) between(rows.size());
    }
    return rows;
}

std::vector<log_row> page_log(uint32_t info_type, uint32_t vdc, uint32_t first_pid) {
    std::vector<log_row> rows;
    uint32_t b = first_pid;
    std::string name;
    for (int guard = 0; guard < 100000; ++guard) {
        std::vector<uint8_t> req = info_request(0, b, info_type, vdc, name.c_str());
        reply r = exchange(3621, REQ_GETNEXT, req.data(), 80);
        // 80 fixed bytes and at least the path's terminating zero.
        if (r.rc != 0 || r.null_reply || r.body.size() < 81) break;
        const uint8_t *p = r.body.data();
        log_row row;
        row.pid = static_cast<int32_t>(word(p, 0, true));
        row.time = static_cast<int32_t>(word(p, 4, true));
        row.word8 = static_cast<int32_t>(word(p, 8, true));
        row.normal = p[12] != 0;
        row.stack = p[13] != 0;
        row.core = p[14] != 0;
        row.text = text(p + 16, 64);
        row.path = text(p + 80, r.body.size() - 80);
        EXPECT_EQ(r.body.back(), 0) << "the path ends the record";
        rows.push_back(row);
        // The cursor is the pid together with the entry's text.
        b = static_cast<uint32_t>(row.pid);
        name = row.text;
    }
    return rows;
}

std::string admin_group_line() {
    group *g = getgrgid(getegid());
    return g != nullptr ? std::string("admin_group = \"") + g->gr_name + "\"\n" : "";
}

std::string stat_field(pid_t pid, int field) {
    std::string s = rig::read_text("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold spaces or parentheses, so the last one ends it. In
    // "42 (a b) S 1" close is 7, the rest is "S 1", and field 4 gives "1".
    size_t close = s.rfind(')');
    if (close == std::string::npos) return "";
    if (field == 2) return s.substr(s.find('(') + 1, close - s.find('(') - 1);
    if (field == 1) return s.substr(0, s.find(' '));
    std::istringstream rest(s.substr(close + 2));
    std::string w;
    for (int f = 3; f <= field && (rest >> w); ++f) {
    }
    return w;
}

std::set<std::string> folder_names(const std::string &folder) {
    std::set<std::string> names;
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) return names;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') names.insert(e->d_name);
    }
    closedir(d);
    return names;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

} // namespace it
