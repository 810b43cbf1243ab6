// Process listings of a real agent against what /proc says, and paging while processes come
// and go.
#include "harness.h"

#include <runview/rv_errors.h>
#include <runview/wire.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The tests below rely on these values: uuid 42, the limit of 1048576 KB, the type of each service
// and the VDC it belongs to. The global-sleeper is set in VDC 1 but is of type VG, so VDC 2 lists
// it too. The spinner burns a CPU so that the sorted listing has a clear first row.
const char *const CONFIG = R"(
[agent]
slot = 1

[[vdc]]
id = 2
name = "red"

[[service]]
name = "sleeper"
command = ["sleep", "3600"]
vdc = 1
uuid = 42
memory_limit_kb = 1048576

[[service]]
name = "red-sleeper"
command = ["sleep", "3601"]
vdc = 2
type = "VL"

[[service]]
name = "global-sleeper"
command = ["sleep", "3602"]
vdc = 1
type = "VG"

[[service]]
name = "spinner"
command = "while :; do :; done"
vdc = 2
)";

// Each test gets a fixture object of its own, so also a fresh directory and a fresh agent; nothing
// a test does to its agent reaches the next one.
class ListingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(it::start_agent(dir, CONFIG, agent)) << rig::read_text(dir.path + "/agent.log");
        // A lookup that finds no process gives a number below 2, so anything above 1 is a real
        // pid. The wait keeps the tests from listing before the spinner runs.
        ASSERT_TRUE(rig::wait_until([] { return get_service_pid("spinner", 0) > 1; }));
    }
    // gtest calls this even when an assertion in SetUp failed, so an agent that started is stopped
    // there too.
    void TearDown() override {
        rig::stop_agent(agent);
    }
    // Declared before the agent and so destroyed after it: the agent's files outlast the object
    // that uses them.
    rig::temp_dir dir{"rvagent-test"};
    rig::agent_process agent;
};

// The pointer goes into rows, so the caller must keep that vector alive and unchanged while using
// it. It is null when no row has the pid.
const it::proc_row *find_pid(const std::vector<it::proc_row> &rows, uint32_t pid) {
    for (const it::proc_row &r : rows) {
        if (r.pid == pid) return &r;
    }
    return nullptr;
}

TEST_F(ListingTest, RecordsMatchWhatProcSaysOfKnownProcesses) {
    int32_t sleeper = get_service_pid("sleeper", 0);
    ASSERT_GT(sleeper, 1);
    std::vector<it::proc_row> rows = it::page_listing(0, 1);
    ASSERT_GT(rows.size(), 3u);
    // Strictly less, so a pid given twice fails as well as one out of order.
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].pid, rows[i].pid) << "by pid, once each";

    const it::proc_row *me = find_pid(rows, static_cast<uint32_t>(getpid()));
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(me->name, it::stat_field(getpid(), 2));
    EXPECT_EQ(me->type, 1u) << "a host process is O";
    EXPECT_EQ(me->start_cnt, 1u);
    // The record has 32 bits for an address, so only the low half is compared: 0x7ffd12345678 is
    // listed as 0x12345678.
    EXPECT_EQ(me->stack_base, static_cast<uint32_t>(std::stoull(it::stat_field(getpid(), 28))));

    const it::proc_row *s = find_pid(rows, static_cast<uint32_t>(sleeper));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name, "sleeper");
    EXPECT_EQ(s->type, 3u) << "VL";
    EXPECT_EQ(s->start_cnt, 1u);
    EXPECT_EQ(s->state, 'S');
    EXPECT_EQ(s->tty, "?");
    EXPECT_EQ(s->mem_limit, 1048576u);
    // Field 23 of stat is the virtual size in bytes and the record has KB: 5853184 bytes are
    // listed as 5716.
    EXPECT_EQ(s->mem_alloc, std::stoull(it::stat_field(sleeper, 23)) / 1024);
    EXPECT_EQ(s->stack_base, static_cast<uint32_t>(std::stoull(it::stat_field(sleeper, 28))));
    // The kernel shows another process's registers only to a reader with ptrace rights, so the PC
    // is compared just where this test can read them itself.
    if (geteuid() == 0 && access(("/proc/" + std::to_string(sleeper) + "/syscall").c_str(), R_OK) == 0) {
        std::string sc = rig::read_text("/proc/" + std::to_string(sleeper) + "/syscall");
        // A process on a CPU reads as the one word "running", without a PC to compare. Otherwise
        // the PC is the last word of the line, in hex.
        if (sc.rfind("running", 0) != 0 && !sc.empty()) {
            uint64_t pc = std::strtoull(sc.substr(sc.rfind(' ') + 1).c_str(), nullptr, 16);
            EXPECT_EQ(s->pc, static_cast<uint32_t>(pc)) << sc;
        }
    }
}

TEST_F(ListingTest, OtherVdcsListTheirServicesAndTheGlobalOnes) {
    std::set<std::string> names;
    for (const it::proc_row &r : it::page_listing(0, 2)) names.insert(r.name);
    // The whole set is compared, so the test also fails if VDC 1's own sleeper or a host process
    // shows up here.
    EXPECT_EQ(names, (std::set<std::string>{"red-sleeper", "global-sleeper", "spinner"}));
    EXPECT_TRUE(it::page_listing(0, 3).empty()) << "an unknown VDC has no processes";
    uint32_t word = 7;
    EXPECT_EQ(vdc_is_created(2, &word), 1u);
    EXPECT_EQ(vdc_is_created(3, &word), 0u);
    EXPECT_EQ(get_max_allowed_vdc(), 2u);
}

TEST_F(ListingTest, SortedCpuListingPutsTheBusiestFirst) {
    // The first CPU listing may wait for the sampler's window; the second has it at once.
    std::vector<it::proc_row> rows = it::page_listing(3, 2);
    // The lambda writes to the outer rows, so the checks after the wait look at the very listing
    // that met the condition. The test for empty comes first because rows[0] must exist.
    ASSERT_TRUE(rig::wait_until([&] {
        rows = it::page_listing(3, 2);
        return !rows.empty() && rows[0].name == "spinner" && std::atof(rows[0].cpu_1sec.c_str()) > 30;
    }, std::chrono::seconds(30))) << (rows.empty() ? "no rows" : rows[0].name + " " + rows[0].cpu_1sec);
    // Equal shares are allowed: the two sleepers may both show 0, and their order is then open.
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_GE(std::atof(rows[i - 1].cpu_1sec.c_str()), std::atof(rows[i].cpu_1sec.c_str()));
    EXPECT_GT(rows[0].runtime_ms, 0u);
    EXPECT_GT(rows[0].invoked, 0u);
}

// Three listings are taken: one before, one while processes come and go, and one after. Only a
// process known to have lived through all of it must be in the middle one; new and ended ones may
// or may not be.
TEST_F(ListingTest, PagingNeitherRepeatsNorLosesWhileProcessesComeAndGo) {
    // Enough processes that the listing spans several of the client's batches.
    std::vector<pid_t> sleepers = rig::start_sleepers(int(3 * rvw::BATCH_MAX_ROWS));
    std::vector<pid_t> children;
    // A process is the same one before and after when its pid has the same start time (other
    // work on the machine may end a process and reuse its pid meanwhile).
    std::map<uint32_t, std::string> before;
    for (const it::proc_row &r : it::page_listing(0, 1)) before[r.pid] = it::stat_field(pid_t(r.pid), 22);
    auto churn = [&children](size_t n) {
        // Every few rows one process ends and another starts.
        if (n % 3 != 0) return;
        // The first call that gets here only starts a child; each later one ends the child before
        // it, so one is alive at a time. Without waitpid the killed child would stay in /proc as a
        // zombie.
        if (!children.empty()) {
            kill(children.front(), SIGKILL);
            waitpid(children.front(), nullptr, 0);
            children.erase(children.begin());
        }
        pid_t c = fork();
        if (c == 0) {
            pause();
            // _exit skips the exit handlers and the buffered output that the child copied from the
            // test process.
            _exit(0);
        }
        children.push_back(c);
    };
    std::vector<it::proc_row> rows = it::page_listing(0, 1, churn);
    std::set<uint32_t> after;
    for (const it::proc_row &r : it::page_listing(0, 1)) after.insert(r.pid);
    std::map<uint32_t, std::string> start_after;
    for (const auto &[pid, start] : before) start_after[pid] = it::stat_field(pid_t(pid), 22);
    // The children and the sleepers are ended before the next ASSERT, which would return from the
    // test and leave them running.
    for (pid_t c : children) {
        kill(c, SIGKILL);
        waitpid(c, nullptr, 0);
    }
    rig::stop_sleepers(sleepers);
    // A batch has at most BATCH_MAX_ROWS rows, so more than three times that many took at least
    // four batches.
    ASSERT_GT(rows.size(), 3 * rvw::BATCH_MAX_ROWS);
    std::set<uint32_t> seen;
    for (const it::proc_row &r : rows) EXPECT_TRUE(seen.insert(r.pid).second) << "pid " << r.pid << " twice";
    for (const auto &[pid, start] : before) {
        // A pid that started at 9100 before and at 9950 after was reused by another process, so
        // its absence proves nothing. An empty start means the process was gone before its stat
        // could be read.
        if (after.count(pid) != 0 && !start.empty() && start_after[pid] == start) {
            EXPECT_EQ(seen.count(pid), 1u) << "pid " << pid << " lost";
        }
    }
    // The sleepers ran through all three listings, so no condition is needed for them.
    for (pid_t s : sleepers) EXPECT_EQ(seen.count(uint32_t(s)), 1u) << "sleeper " << s << " lost";
}

// Pages a whole listing on one queue of its own, as the library does; rows, and whether it
// ended as a listing ends (a reply without a record, no failure).
struct paged {
    std::vector<uint32_t> pids;
    // This is the field to test for success: with no queue, or when the guard runs out, rc is 0
    // and ended stays false.
    bool ended = false;
    int rc = 0;
};
paged page_on_own_queue(uint32_t info_type) {
    paged out;
    uint32_t q = mts_bind(2, 0xFFFFFFFF, 0, "LIB_SYSMGR_CLI");
    if (q == RV_NO_QUEUE) return out;
    // A cursor of 0, 0 begins a new listing. After that it is the snapshot's key and the last pid:
    // rows 1, 2 and 40 under key K are asked for with (0, 0), (K, 1) and (K, 2), and (K, 40) gets
    // the reply that ends it.
    uint32_t a = 0, b = 0;
    for (int guard = 0; guard < 200000; ++guard) {
        std::vector<uint8_t> req = it::info_request(a, b, info_type, 1);
        void *rep = nullptr;
        // Goes in as the request's length and comes back as the reply's, so it is set anew for
        // each request.
        uint32_t len = 80;
        uint8_t ctx[64] = {};
        out.rc = cmi_req_resp(3621, REQ_GETNEXT, req.data(), &rep, &len, ctx, ctx, 91, q, 10);
        if (out.rc != 0) break;
        if (rep == nullptr || len < PROC_INFO_REC_SIZE) {
            out.ended = true;
            std::free(rep);
            break;
        }
        it::proc_row row = it::parse_proc(static_cast<uint8_t *>(rep));
        std::free(rep);
        out.pids.push_back(row.pid);
        a = row.cursor_key;
        b = row.pid;
    }
    mts_unbind(q, 0);
    return out;
}

TEST_F(ListingTest, ABatchFollowsTheCursorAndTheClientPagesTheSameRows) {
    std::vector<pid_t> sleepers = rig::start_sleepers(int(rvw::BATCH_MAX_ROWS));
    std::vector<uint32_t> batched;
    uint32_t a = 0, b = 0, key = 0;
    bool end = false;
    for (int batches = 0; !end && batches < 1000; ++batches) {
        std::vector<uint8_t> req = it::info_request(a, b, 0, 1);
        it::reply r = it::exchange(3621, rvw::REQ_GETBATCH, req.data(), 80);
        ASSERT_EQ(r.rc, 0);
        ASSERT_GE(r.body.size(), rvw::BATCH_HEAD_SIZE);
        uint32_t count = rvw::get_be32(r.body.data());
        // The second word of the head has the flags. The last batch may still bring rows, so the
        // loop reads them before it stops on end.
        end = (rvw::get_be32(r.body.data() + 4) & rvw::BATCH_END) != 0;
        ASSERT_EQ(r.body.size(), rvw::BATCH_HEAD_SIZE + count * PROC_INFO_REC_SIZE);
        ASSERT_LE(count, rvw::BATCH_MAX_ROWS);
        // An empty batch would leave the cursor where it was, and the next request would ask for
        // the same rows again.
        ASSERT_TRUE(count != 0 || end) << "a batch that is not the last brings rows";
        for (uint32_t i = 0; i < count; ++i) {
            it::proc_row row = it::parse_proc(r.body.data() + rvw::BATCH_HEAD_SIZE + i * PROC_INFO_REC_SIZE);
            if (key == 0) key = row.cursor_key;
            EXPECT_EQ(row.cursor_key, key) << "one snapshot";
            batched.push_back(row.pid);
            // After the loop the cursor stands on the batch's last row, which is where the next
            // batch goes on.
            a = row.cursor_key;
            b = row.pid;
        }
    }
    EXPECT_TRUE(end);
    // This listing is taken later, in a snapshot of its own, and other processes of the host may
    // have changed meanwhile. So only the sleepers are looked for in both.
    paged client = page_on_own_queue(0);
    rig::stop_sleepers(sleepers);
    ASSERT_GT(batched.size(), rvw::BATCH_MAX_ROWS);
    // Also what binary_search needs to give a right answer in the next line.
    EXPECT_TRUE(std::is_sorted(batched.begin(), batched.end()));
    for (pid_t s : sleepers) EXPECT_TRUE(std::binary_search(batched.begin(), batched.end(), uint32_t(s))) << s;
    ASSERT_TRUE(client.ended) << client.rc;
    for (pid_t s : sleepers) {
        EXPECT_TRUE(std::find(client.pids.begin(), client.pids.end(), uint32_t(s)) != client.pids.end()) << s;
    }
}

// A client that lost part of a batch asks again from the last row it kept, which need not be
// the last row served: the listing goes on with the row after that one, never repeating it.
TEST_F(ListingTest, AListingResumedFromAnEarlierCursorGoesOnAfterThatRow) {
    std::vector<pid_t> sleepers = rig::start_sleepers(int(2 * rvw::BATCH_MAX_ROWS));
    auto batch = [](uint32_t a, uint32_t b, std::vector<it::proc_row> &rows) {
        rows.clear();
        std::vector<uint8_t> req = it::info_request(a, b, 0, 1);
        it::reply r = it::exchange(3621, rvw::REQ_GETBATCH, req.data(), 80);
        if (r.rc != 0 || r.body.size() < rvw::BATCH_HEAD_SIZE) return false;
        uint32_t count = rvw::get_be32(r.body.data());
        if (r.body.size() != rvw::BATCH_HEAD_SIZE + count * PROC_INFO_REC_SIZE) return false;
        for (uint32_t i = 0; i < count; ++i)
            rows.push_back(it::parse_proc(r.body.data() + rvw::BATCH_HEAD_SIZE + i * PROC_INFO_REC_SIZE));
        return true;
    };
    // Resumed from the first row served, from one in the middle, and from the last.
    for (size_t kept : {size_t(0), size_t(100), rvw::BATCH_MAX_ROWS - 1}) {
        SCOPED_TRACE("resumed after row " + std::to_string(kept));
        std::vector<it::proc_row> first, again;
        ASSERT_TRUE(batch(0, 0, first));
        ASSERT_EQ(first.size(), rvw::BATCH_MAX_ROWS) << "a listing of several batches";
        ASSERT_TRUE(batch(first[kept].cursor_key, first[kept].pid, again));
        ASSERT_FALSE(again.empty());
        EXPECT_GT(again.front().pid, first[kept].pid) << "the row it kept came again";
        if (kept + 1 < first.size()) {
            EXPECT_EQ(again.front().pid, first[kept + 1].pid);
        }
        for (size_t i = 0; i + kept + 1 < first.size() && i < again.size(); ++i)
            ASSERT_EQ(again[i].pid, first[kept + 1 + i].pid) << "row " << i << " of the resumed batch";
    }
    rig::stop_sleepers(sleepers);
}

TEST_F(ListingTest, SixtyFourConcurrentSortedListingsAllComplete) {
    // Several batches each, so every listing needs its snapshot kept between them.
    std::vector<pid_t> sleepers = rig::start_sleepers(int(2 * rvw::BATCH_MAX_ROWS));
    constexpr int LISTINGS = 64;
    // Sized before the threads start and never resized while they run: each thread writes its own
    // element, so no lock is needed, and join comes before the reads.
    std::vector<paged> results(LISTINGS);
    std::vector<std::thread> threads;
    for (int i = 0; i < LISTINGS; ++i) threads.emplace_back([&results, i] { results[size_t(i)] = page_on_own_queue(3); });
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < LISTINGS; ++i) {
        SCOPED_TRACE("listing " + std::to_string(i));
        const paged &p = results[size_t(i)];
        EXPECT_TRUE(p.ended) << "ended early: rc 0x" << std::hex << p.rc << " after " << std::dec << p.pids.size();
        // These rows come by CPU use, not by pid, so a repeated pid need not be next to its twin;
        // the set finds it anywhere.
        std::set<uint32_t> seen(p.pids.begin(), p.pids.end());
        EXPECT_EQ(seen.size(), p.pids.size()) << "a pid twice";
        for (pid_t s : sleepers) EXPECT_EQ(seen.count(uint32_t(s)), 1u) << s;
    }
    rig::stop_sleepers(sleepers);
}

TEST_F(ListingTest, StatisticsRecordDescribesTheHost) {
    it::reply r = it::exchange(3612, REQ_GET, nullptr, 0);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.body.size(), 144u);
    std::string meminfo = rig::read_text("/proc/meminfo");
    // The 9 skips the label "MemTotal:"; strtoull then passes over the blanks and stops before
    // "kB".
    uint64_t total = std::strtoull(meminfo.substr(meminfo.find("MemTotal:") + 9).c_str(), nullptr, 10);
    EXPECT_EQ(rvw::get_be32(r.body.data() + 96), total);
    // Added in 64 bits so that the sum of the two words cannot wrap around.
    EXPECT_EQ(uint64_t{rvw::get_be32(r.body.data() + 100)} + rvw::get_be32(r.body.data() + 104), total);
    EXPECT_GT(static_cast<int32_t>(rvw::get_be32(r.body.data() + 28)), 3);
    // A 64-bit counter in two words, the high one first: 1 and 5 make 4294967301.
    uint64_t idle = (uint64_t{rvw::get_be32(r.body.data() + 64)} << 32) | rvw::get_be32(r.body.data() + 68);
    EXPECT_GT(idle, 0u);
    for (size_t off : {132u, 136u, 140u}) {
        int32_t u = static_cast<int32_t>(rvw::get_be32(r.body.data() + off));
        EXPECT_GE(u, 0);
        EXPECT_LE(u, 100);
    }
}

// The count is not made while the request waits: a request takes the last one, and the agent
// counts again when it was older than a second. So the answers follow the host's processes
// coming and going, a request or two behind.
TEST_F(ListingTest, TheStatisticsProcessCountFollowsTheHost) {
    constexpr int SLEEPERS = 500;
    auto answer = [] {
        it::reply r = it::exchange(3612, REQ_GET, nullptr, 0);
        return r.rc == 0 && r.body.size() == 144u ? int64_t{rvw::get_be32(r.body.data() + 28)} : int64_t{-1};
    };
    // Within half the sleepers of the host's count, read just after the answer (other work on
    // the machine makes and ends processes too).
    auto caught_up = [&answer] {
        int64_t got = answer();
        int64_t host = static_cast<int64_t>(rig::host_process_count());
        return got > 0 && std::llabs(got - host) < SLEEPERS / 2;
    };
    ASSERT_TRUE(rig::wait_until(caught_up));
    std::vector<pid_t> sleepers = rig::start_sleepers(SLEEPERS);
    ASSERT_EQ(sleepers.size(), size_t{SLEEPERS});
    EXPECT_TRUE(rig::wait_until(caught_up)) << "the count took in the new processes";
    rig::stop_sleepers(sleepers);
    EXPECT_TRUE(rig::wait_until(caught_up)) << "and their end";
}

TEST_F(ListingTest, ChassisOfOneSlotAndRemoteNodes) {
    EXPECT_EQ(pdb_get_max_slot(), 1u);
    uint8_t dir[16] = {};
    ASSERT_EQ(pfm_get_all_modules_in_chassis(RV_NO_QUEUE, dir, 1), 0);
    EXPECT_EQ(dir[0], 1) << "a supervisor";
    EXPECT_NE(dir[4], 0) << "present";
    EXPECT_NE(dir[5], 5) << "not absent";
    EXPECT_EQ(libutils_vchassis_tor(), 0);
    EXPECT_EQ(it::exchange(3612, REQ_GET, nullptr, 0, 0x0101).rc, 0) << "its own slot answers itself";
    EXPECT_EQ(it::exchange(3612, REQ_GET, nullptr, 0, 0x0502).rc, RVE_NO_SUCH_NODE);
    EXPECT_STRNE(syserr2str(RVE_NO_SUCH_NODE), syserr2str(RVE_TIMEOUT));
    int32_t sec[60], mavg[60], mmax[60], havg[72], hmax[72];
    ASSERT_EQ(pfm_misc_get_cpu_util(sec, mavg, mmax, havg, hmax), 0);
    for (int32_t v : sec) {
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 100);
    }
}

TEST_F(ListingTest, ServiceLookupsAndMemoryUsage) {
    int32_t sleeper = get_service_pid("sleeper", 0);
    ASSERT_GT(sleeper, 1);
    EXPECT_EQ(sysmgr_cli_srv_uuid_pid_get(RV_NO_QUEUE, 42), sleeper);
    EXPECT_LT(sysmgr_cli_srv_uuid_pid_get(RV_NO_QUEUE, 43), 2);
    // Not compared with getpid(): a lookup by name gives the lowest pid of that name, which may be
    // another copy of this test.
    EXPECT_EQ(get_service_pid(it::stat_field(getpid(), 2).c_str(), 0) > 1, true) << "host processes by name";
    EXPECT_LT(get_service_pid("no-such-process-name", 0), 2);
    // The block is the caller's to free. Its numbers are copied out with memcpy because they lie
    // at byte offsets in a plain buffer that begins with the name.
    auto *block = static_cast<uint8_t *>(get_pid_mem_usage(sleeper, 0));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(reinterpret_cast<char *>(block), "sleeper");
    int32_t pid;
    uint32_t virt, rss;
    std::memcpy(&pid, block + PID_MEM_USAGE_PID_OFFSET, 4);
    std::memcpy(&virt, block + PID_MEM_USAGE_VIRTUAL_OFFSET, 4);
    std::memcpy(&rss, block + PID_MEM_USAGE_RSS_OFFSET, 4);
    EXPECT_EQ(pid, sleeper);
    std::string status = rig::read_text("/proc/" + std::to_string(sleeper) + "/status");
    EXPECT_EQ(virt, std::strtoul(status.substr(status.find("VmSize:") + 7).c_str(), nullptr, 10));
    EXPECT_GT(rss, 0u);
    std::free(block);
    // Above the highest pid Linux can give out, 4194304, so no process can have it.
    EXPECT_EQ(get_pid_mem_usage(999999999, 0), nullptr);
}

// Two processes of one name, the lower one ending right after a lookup: the next lookup finds
// the other one, not "no such process" (copies of one program, as parallel test runs are).
TEST_F(ListingTest, ANameWhoseFirstProcessEndedFindsTheNextOfThatName) {
    // A name of this test's own, so that copies of it running at once do not meet.
    const std::string name = "rvname-" + std::to_string(getpid() % 10000000);
    auto same_name = [&name] {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_NAME, name.c_str());
            pause();
            _exit(0);
        }
        return pid;
    };
    pid_t first = same_name(), second = same_name();
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    ASSERT_TRUE(rig::wait_until([&] { return it::stat_field(first, 2) == name && it::stat_field(second, 2) == name; }))
        << "the children never took their name";
    pid_t lower = std::min(first, second), higher = std::max(first, second);
    EXPECT_EQ(get_service_pid(name.c_str(), 0), lower);
    kill(lower, SIGKILL);
    waitpid(lower, nullptr, 0);
    EXPECT_EQ(get_service_pid(name.c_str(), 0), higher);
    kill(higher, SIGKILL);
    waitpid(higher, nullptr, 0);
    EXPECT_LT(get_service_pid(name.c_str(), 0), 2);
}

// Does nothing, but has to exist: by default SIGUSR1 ends the process, and an ignored signal would
// not make pause() return.
void on_usr1(int) {}

// The PC column of a process that ran between two listings is what it is now, and of one that
// did not, what it was (kept from the listing before, not read again).
TEST_F(ListingTest, APcIsCurrentWhetherTheProcessRanOrNot) {
    if (geteuid() != 0) GTEST_SKIP() << "other processes' registers are root's to read (ptrace rules)";
    pid_t child = fork();
    if (child == 0) {
        struct sigaction sa {};
        sa.sa_handler = on_usr1;
        sigaction(SIGUSR1, &sa, nullptr);
        pause(); // until SIGUSR1, then another call at another place
        for (;;) sleep(3600);
    }
    ASSERT_GT(child, 0);
    std::string path = "/proc/" + std::to_string(child) + "/syscall";
    auto syscall_of = [&] { return rig::read_text(path); };
    auto pc_now = [&] {
        std::string sc = syscall_of();
        return static_cast<uint32_t>(std::strtoull(sc.substr(sc.rfind(' ') + 1).c_str(), nullptr, 16));
    };
    // 0 stands for a child that is not in the listing, and the comparison with its real PC then
    // fails.
    auto listed_pc = [&] {
        std::vector<it::proc_row> rows = it::page_listing(0, 1);
        const it::proc_row *r = find_pid(rows, static_cast<uint32_t>(child));
        return r != nullptr ? r->pc : 0u;
    };
    // The line begins with the system call's number, and 34 is pause on x86-64. Seeing it also
    // proves that the handler is installed, so the signal sent below cannot kill the child.
    ASSERT_TRUE(rig::wait_until([&] { return syscall_of().rfind("34 ", 0) == 0; })) << syscall_of(); // pause
    uint32_t paused = pc_now();
    EXPECT_EQ(listed_pc(), paused);
    EXPECT_EQ(listed_pc(), paused) << "kept";
    kill(child, SIGUSR1);
    // Waits until the child is in its next call: while it still pauses or runs, there is no new,
    // steady PC to compare the listings with.
    ASSERT_TRUE(rig::wait_until([&] { return syscall_of().rfind("34 ", 0) != 0 && syscall_of().rfind("running", 0) != 0; }));
    uint32_t sleeping = pc_now();
    EXPECT_EQ(listed_pc(), sleeping) << syscall_of();
    EXPECT_EQ(listed_pc(), sleeping) << "kept";
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

} // namespace
