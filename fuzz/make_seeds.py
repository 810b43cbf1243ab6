#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz targets into fuzz/corpus/<target>/, each file named by
the SHA-1 of its content (as libFuzzer names what it finds), so running it again adds nothing.
Usage: fuzz/make_seeds.py [TARGET...] (default: every target it knows)."""
import hashlib
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

WIRE_VERSION = 1
NODE_LOCAL = 0xDEADBEAF
REQ_GET, REQ_GETNEXT, REQ_CLEAR = 1, 2, 4
OPCODE_SYS_STATS, OPCODE_PROC_INFO = 3612, 3621
OP = {name: 0x52560001 + i for i, name in enumerate(
    ["PING", "ROLE", "VDC_INFO", "UUID_PID", "SERVICE_PID", "MEM_USAGE", "MAX_SLOT", "DIRECTORY",
     "VCHASSIS", "CPU_HISTORY", "SERVICES", "SERVICE_CONTROL", "AGENT_INFO"])}
SERVICE_NAME_SIZE = 52


def be32(*words):
    return b"".join(struct.pack(">I", w & 0xFFFFFFFF) for w in words)


def be16(*words):
    return b"".join(struct.pack(">H", w & 0xFFFF) for w in words)


def request(opcode, kind=REQ_GET, body=b"", node=NODE_LOCAL, caller=0, version=WIRE_VERSION,
            body_len=None):
    return be32(version, opcode, kind, caller, node, len(body) if body_len is None else body_len) + body


def info_req(info_type, cursor_a=0, cursor_b=0, vdc=1, name=b""):
    return be32(cursor_a, cursor_b, info_type, vdc) + name[:63].ljust(64, b"\0")


def agent_request():
    """One control byte (bits 0-1: the caller; above: how a routed request is answered), then
    one request message."""
    msgs = [
        request(OP["PING"]), request(OP["ROLE"]), request(OP["VDC_INFO"], body=be32(1)),
        request(OP["VDC_INFO"], body=be32(7)), request(OP["UUID_PID"], body=be32(3)),
        request(OP["SERVICE_PID"], body=b"init"), request(OP["SERVICE_PID"], body=b"x" * 255),
        request(OP["MEM_USAGE"], body=be32(1)), request(OP["MAX_SLOT"]),
        request(OP["DIRECTORY"], body=be32(4)), request(OP["VCHASSIS"]), request(OP["CPU_HISTORY"]),
        request(OP["SERVICES"], body=be32(0)), request(OP["SERVICES"], body=be32(3)),
        request(OP["SERVICES"], body=be32(0xFFFFFFFF)), request(OP["SERVICES"]),
        request(OP["SERVICE_CONTROL"], body=be32(1) + b"bgpd".ljust(SERVICE_NAME_SIZE, b"\0")),
        request(OP["SERVICE_CONTROL"], body=be32(2) + b"ospfd".ljust(SERVICE_NAME_SIZE, b"\0")),
        request(OP["SERVICE_CONTROL"], body=be32(3) + b"nosuch".ljust(SERVICE_NAME_SIZE, b"\0")),
        request(OP["SERVICE_CONTROL"], body=be32(2) + b"x" * SERVICE_NAME_SIZE),
        request(OP["SERVICE_CONTROL"], body=be32(9) + b"bgpd".ljust(SERVICE_NAME_SIZE, b"\0")),
        request(OP["AGENT_INFO"]), request(OP["AGENT_INFO"], body=b"x"),
        request(0x52560099), request(OPCODE_SYS_STATS), request(OPCODE_SYS_STATS, REQ_GETNEXT),
        request(OPCODE_PROC_INFO, REQ_GETNEXT, info_req(0)),
        request(OPCODE_PROC_INFO, REQ_GETNEXT, info_req(3, vdc=2)),
        request(OPCODE_PROC_INFO, REQ_GETNEXT, info_req(4, cursor_a=5, cursor_b=1)),
        request(OPCODE_PROC_INFO, REQ_GET, info_req(1, vdc=7)),
        request(OPCODE_PROC_INFO, REQ_GETNEXT, info_req(5)),
        request(OPCODE_PROC_INFO, REQ_GETNEXT, info_req(5, vdc=0, name=b"8_beta")),
        request(OPCODE_PROC_INFO, REQ_GETNEXT, info_req(6, name=b"ffffffffffffffff_x")),
        request(OPCODE_PROC_INFO, REQ_GETNEXT, info_req(7, cursor_b=101, vdc=0)),
        request(OPCODE_PROC_INFO, REQ_CLEAR, info_req(6, vdc=2)),
        request(OPCODE_PROC_INFO, REQ_CLEAR, info_req(7, cursor_b=100)),
        request(OPCODE_PROC_INFO, REQ_GETNEXT, info_req(9)),
        request(OP["PING"], node=0x0101), request(OP["ROLE"], node=0x0302),
        request(OPCODE_PROC_INFO, REQ_GETNEXT, info_req(0), node=0x0202),
        request(OP["PING"], version=2), request(OP["PING"], body=b"abc", body_len=2),
        be32(1, 2, 3),
    ]
    seeds = []
    for i, m in enumerate(msgs):
        seeds.append(bytes([i % 4]) + m)
    # A routed request with each way of answering, its body a reply message of its own.
    for mode in range(4):
        seeds.append(bytes([mode << 2]) + request(OP["PING"], node=0x0101, body=be32(0, 4) + b"body"))
    return seeds


def proc_rec(pid, name, state="S", cursor_key=1, tty=b"pts/0", mem=(4096, 1024, 512)):
    b = bytearray(188)
    b[4:8] = be32(cursor_key)
    b[8:12] = be32(pid)
    b[20] = ord(state)
    b[21:21 + len(tty)] = tty[:7]
    b[36:40] = be32(0x7ffd0000)
    b[40:40 + len(name)] = name[:64]
    b[108:112] = be32(1)
    b[112:116] = be32(3)
    b[116:120] = be32(mem[0])
    b[128:132] = be32(mem[1])
    b[132:136] = be32(mem[2])
    b[156:160] = b"1.25"
    return bytes(b)


def log_rec(pid, entry, path=None, when=1700000000):
    head = be32(pid, when, 0) + bytes([1, 0, 0, 0]) + entry[:64].ljust(64, b"\0")
    return head + (path + b"\0" if path is not None else b"")


def stat_rec(user=100, system=50, idle=1000):
    b = bytearray(144)
    b[0:8] = be32(1, 25)
    b[28:32] = be32(230)
    for i, v in enumerate([user, 5, system, idle, 3, 1, 2]):
        b[40 + 8 * i:48 + 8 * i] = struct.pack(">Q", v)
    b[96:108] = be32(16000000, 4000000, 12000000)
    b[132:144] = be32(7, 8, 9)
    return bytes(b)


def ans_body(b):
    return bytes([0]) + be16(len(b)) + b


ANS_NULL = bytes([1])


def ans_fail(pick=13):
    return bytes([2, pick])


def ans_records(*recs):
    return bytes([3, len(recs)]) + b"".join(recs)


PARAM = {"PID": 0, "INTERVAL": 1, "VDC": 2, "MODULE": 3, "PHYSICAL": 4, "HISTORY": 5, "CPU_MODULE": 6}


def param(name, value, kind=0):
    return bytes([PARAM[name], kind]) + (be32(value) if kind & 1 == 0 else b"")


def library_replies():
    """The handler, the context, the node, extra arguments, the exchange answers, the other
    answers (see library_replies.cpp and platform_stand_in.h)."""
    procs = [proc_rec(1, b"init", "S", 7), proc_rec(321, b"sshd", "R", 7, b"ttyS0xx"),
             proc_rec(4000, b"n" * 64, "Z", 7, b"?")]
    mixes = [
        # a listing: statistics first (CPU tables), then pages, then the end, then a list
        ans_body(stat_rec()) + ans_body(stat_rec(200, 80, 1500)) +
        b"".join(ans_body(r) for r in procs) + ANS_NULL + ans_records(procs[0], procs[1]),
        # the exit log: entries with and without paths, then the end
        ans_body(log_rec(100, b"1_alpha", b"/proc/self/status")) +
        ans_body(log_rec(101, b"2_beta", b"/nonexistent/rvfuzz.log")) +
        ans_body(log_rec(102, b"zz" * 32)) + ANS_NULL,
        # short, empty and failed replies
        ans_body(b"\x01\x02\x03") + ans_body(b"") + ans_fail() + ans_fail(0xFF) + b"\x00\x00",
    ]
    lookups = [
        b"",
        # lookups found: vdc created, pids, a memory block, slots
        be32(0, 1) + bytes([1]) + be32(321) + bytes([1]) + bytes(range(256)) + be32(0) * 32,
        # a directory of four modules, two present, and a CPU history
        be32(4) + bytes([0, 0]) + bytes([1, 0, 0, 0, 1, 1] + [0] * 10) * 2 +
        bytes([2, 0, 0, 0, 1, 5] + [0] * 10) + bytes(16) + bytes([0]) + be32(50) * 324,
    ]
    contexts = [
        bytes([8, 0, 0]) + be16(1) + bytes([1]) + param("VDC", 1, 2),
        bytes([10, 1, 0]) + be16(1) + bytes([2]) + param("PID", 100) + param("MODULE", 3),
        bytes([3, 0, 0]) + be16(2) + bytes([3]) + param("VDC", 3, 2) + param("CPU_MODULE", 2) +
        param("HISTORY", 0, 1),
        bytes([4, 0x18, 0]) + be16(1) + bytes([1]) + param("INTERVAL", 2),
    ]
    extra_args = {17: b"", 18: b"", 19: bytes([1]), 20: bytes([4, 1]) + bytes([1, 0, 0, 0, 1, 1] + [0] * 10) * 4,
                  21: be32(0, 0) + bytes([0, 2]) + be16(1) + bytes([1]) + be16(5) + b"1_abc"}
    seeds = []
    for entry in range(22):
        for i, mix in enumerate(mixes):
            ctx = contexts[(entry + i) % len(contexts)]
            node = NODE_LOCAL if i != 1 else 0x0302
            args = b""
            if entry in extra_args:
                args = be16(len(extra_args[entry])) + extra_args[entry]
            seeds.append(bytes([entry]) + ctx + be32(node) + args + be16(len(mix)) + mix +
                         lookups[(entry + i) % len(lookups)])
    return seeds


def read_proc(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def proc_readers():
    """The reader's byte (procfs order: stat, schedstat, syscall, limits, status, host stat,
    loadavg, meminfo, tty name, the library's cpu lines), then the file's text."""
    stat = read_proc("/proc/self/stat")
    tail = stat[stat.rindex(b")") + 1:] if b")" in stat else b" S 1 1 1 0 -1"
    odd_names = [b"(a b)", b"((x)) ) (", b"(new\nline)", b"()", b"(" + b"n" * 80 + b")", b"(unclosed"]
    seeds = [bytes([0]) + stat]
    seeds += [bytes([0]) + b"4242 " + n + tail for n in odd_names]
    seeds += [bytes([0]) + b"1 (init) S", bytes([0]) + b"7 (x) R -1 -1 -1 -18446744073709551616 " * 4]
    seeds += [bytes([1]) + read_proc("/proc/self/schedstat"), bytes([1]) + b"1 2"]
    seeds += [bytes([2]) + read_proc("/proc/self/syscall"), bytes([2]) + b"running",
              bytes([2]) + b"-1 0x7ffc0 0x4000", bytes([2]) + b"0 1 2 3 4 5 6 7 8 9 10 11 12"]
    seeds += [bytes([3]) + read_proc("/proc/self/limits"),
              bytes([3]) + b"Max address space         unlimited            unlimited            bytes"]
    status, rollup = read_proc("/proc/self/status"), read_proc("/proc/self/smaps_rollup")
    for name_size in (256, 5, 0):
        seeds.append(bytes([4]) + be16(name_size) + bytes([1]) + be16(len(status)) + status + rollup)
    seeds.append(bytes([4]) + be16(16) + bytes([0]) + be16(9) + b"Name:\tabc")
    seeds += [bytes([5]) + read_proc("/proc/stat"), bytes([5]) + b"cpu  1 2 3 4 5 6 7\nprocs_running 3\n"]
    seeds += [bytes([6]) + read_proc("/proc/loadavg"), bytes([6]) + b"1.5 0.05 12.345 1/200 77"]
    seeds += [bytes([7]) + read_proc("/proc/meminfo"), bytes([7]) + b"MemTotal: 100 kB\nMemFree: 7 kB\n"]
    seeds += [bytes([8, 16]) + be32(v) for v in (0, 0x8801, 0x401, 0x441, 0x501, 0x500, 0x1234567)]
    seeds += [bytes([9]) + read_proc("/proc/stat"), bytes([9]) + b"cpu 1\ncpu0 " + b"9" * 300 + b"\nintr"]
    return seeds


ENV_REQUEST, ENV_PING, ENV_LISTING, ENV_REPLY, ENV_PONG, ENV_ERROR = 1, 2, 3, 0x81, 0x82, 0x83


def env(kind, seq, version=1):
    return bytes([version, kind, 0, 0]) + be32(seq)


def frames(*parts):
    return bytes([len(parts)]) + b"".join(be16(len(p)) + p for p in parts)


def chassis_module():
    """The frames a supervisor sent: a count byte, then each frame (16-bit length, bytes)."""
    msgs = [request(OP["PING"]), request(OP["ROLE"], node=0x0101), request(OPCODE_SYS_STATS),
            request(OPCODE_PROC_INFO, REQ_GETNEXT, info_req(2), node=0x0302),
            request(OPCODE_PROC_INFO, REQ_GET, info_req(1)),
            request(OPCODE_PROC_INFO, REQ_GETNEXT, info_req(5)),
            request(OPCODE_PROC_INFO, REQ_CLEAR, info_req(6, vdc=1)),
            request(OPCODE_PROC_INFO, REQ_CLEAR, info_req(7, cursor_b=100)),
            request(OP["DIRECTORY"], body=be32(3)), be32(1, 2)]
    seeds = [frames(env(ENV_REQUEST, 7 + i), m) for i, m in enumerate(msgs)]
    seeds += [frames(env(ENV_PING, 9), b""), frames(env(0x55, 1), b"x"), frames(env(ENV_REQUEST, 1)),
              frames(env(ENV_REQUEST, 1), b"", b""), frames(env(ENV_REQUEST, 1, version=2), msgs[0]),
              frames(b"\x01\x01", msgs[0]), frames(*([b"f"] * 9)), frames()]
    # Listings in bulk: a head (at most this many records), then the listing's GETNEXT; the two
    # bytes after the frames set the message limit (1024 + 16 per unit).
    for i, (most, req, limit) in enumerate([(50, info_req(0), 0xFFFF), (3, info_req(2), 0),
                                             (1000, info_req(4, cursor_a=5, cursor_b=1), 40),
                                             (0, info_req(3), 100), (7, info_req(1), 100)]):
        seeds.append(frames(env(ENV_LISTING, 30 + i), be32(most) + request(OPCODE_PROC_INFO, REQ_GETNEXT, req)) +
                     be16(limit))
    seeds += [frames(env(ENV_LISTING, 40), be32(5) + request(OP["PING"])),
              frames(env(ENV_LISTING, 41), b"\0\0"), frames(env(ENV_LISTING, 42), b"")]
    return seeds


SEQ = 0x01020304


def chassis_supervisor():
    """The request's pick byte and node byte, then the messages on the module's socket, each a
    count byte and its frames."""
    good = be32(0, 188) + proc_rec(5, b"module-proc")
    answers = [
        frames(env(ENV_REPLY, SEQ), good),
        frames(env(ENV_REPLY, SEQ - 1), good) + frames(env(ENV_PONG, SEQ), b"") + frames(env(ENV_REPLY, SEQ), good),
        frames(env(ENV_ERROR, SEQ), be32(0x4000000A)),
        frames(env(ENV_ERROR, SEQ), be32(0)),
        frames(env(ENV_ERROR, SEQ), b"abc"),
        frames(env(ENV_REPLY, SEQ), be32(0, 5) + b"abc"),
        frames(env(ENV_REPLY, SEQ), be32(0x40000004, 0)),
        frames(env(ENV_REPLY, SEQ), b""),
        frames(env(ENV_REPLY, SEQ), good, b"extra"),
        frames(env(0x42, SEQ), good),
        b"",
    ]
    seeds = []
    for i, a in enumerate(answers):
        seeds.append(bytes([i % 4 | (0x80 if i % 3 == 0 else 0), 1 + i]) + a)
    seeds.append(bytes([1, 2]) + frames(env(ENV_REPLY, SEQ), be32(0, 144) + stat_rec()))
    return seeds


AGENT_TOML = b"""[agent]
socket = "/run/runview/rvagent.sock"
state_dir = "/var/lib/runview"
slot = 1
socket_mode = 0o666
admin_group = "root"
log_tail_bytes = 4096
max_clients = 128
max_exit_log = 1000
cpu_sampling_idle_s = 60

[[vdc]]
id = 2
name = "red"

[[service]]
name = "bgpd"
command = ["/usr/sbin/bgpd", "-f", "/etc/bgpd.conf"]
vdc = 2
type = "VL"
uuid = 1200
restart = "on-failure"
restart_delay_ms = 1000
max_restarts = 0
memory_limit_kb = 0
core = false
workdir = ""

[[service]]
name = "ticker"
command = "while true; do date; sleep 1; done"
type = "VG"
restart = "always"

[chassis]
slot_count = 2
"""


def agent_config():
    """The TOML text."""
    return [AGENT_TOML, b"", b"[agent]\nslot = 0\n", b"[agent]\nslot = 256\n",
            b"[[service]]\nname = \"x\"\ncommand = []\n",
            b"[[service]]\nname = \"x\"\ncommand = \"a\"\n[[service]]\nname = \"x\"\ncommand = \"b\"\n",
            b"[[service]]\nname = \"x\"\ncommand = \"a\"\nvdc = 9\n",
            b"[agent]\nadmin_group = \"no-such-group-here\"\n", b"vdc = 3\n[[vdc]]\n",
            b"[agent\nslot = 1", b"[[vdc]]\nid = 1\n", b"[agent]\nmax_clients = -1\n"]


def z85_pair(first=1):
    """A throwaway key pair for the seeds, from a fixed secret (the bytes first to first + 31):
    it admits nothing anywhere."""
    import ctypes
    zmq = ctypes.CDLL("libzmq.so.5")
    secret = ctypes.create_string_buffer(41)
    zmq.zmq_z85_encode(secret, bytes(range(first, first + 32)), 32)
    public = ctypes.create_string_buffer(41)
    zmq.zmq_curve_public(public, secret)
    return public.value, secret.value


def chassis_config():
    """The TOML text, then after a line "#--key--" the text of the key file k.pub beside it."""
    pub, _ = z85_pair()
    sup = b"\n".join([
        b"[agent]", b"slot = 1", b"", b"[chassis]", b"slot_count = 8", b'public_key_file = "k.pub"',
        b'secret_key_file = "k.key"', b"deadline_ms = 2000", b"ping_interval_ms = 1000",
        b"ping_deadline_ms = 1000", b"max_message = 1048576", b"vchassis = true", b"",
        b"[[chassis.module]]", b"slot = 1", b"type = 1", b"",
        b"[[chassis.module]]", b"slot = 3", b"type = 2", b'endpoint = "tcp://10.0.0.3:7700"',
        b'public_key_file = "k.pub"', b"",
        b"[[chassis.module]]", b"slot = 4", b"type = 2", b'endpoint = "tcp://10.0.0.4:7700"',
        b'public_key = "' + pub + b'"', b""])
    module = b"\n".join([
        b"[chassis]", b'listen = "tcp://10.0.0.3:7700"', b'public_key_file = "k.pub"',
        b'secret_key_file = "k.key"', b'supervisor_key_files = ["k.pub"]',
        b'supervisor_keys = ["' + pub + b'"]', b""])
    insecure = b"\n".join([
        b"[chassis]", b"insecure = true", b"slot_count = 2", b'listen = "tcp://127.0.0.1:0"', b"",
        b"[[chassis.module]]", b"slot = 2", b"type = 4", b'endpoint = "tcp://127.0.0.1:7701"', b""])
    key = b"# the module's key\n" + pub + b"\n"
    return [sup + b"\n#--key--\n" + key, module + b"\n#--key--\n" + key, insecure,
            sup + b"\n#--key--\nnot a key\n",
            b"chassis = 3\n", b"[chassis]\nslot_count = 300\n",
            b"[chassis]\nslot_count = 2\n[[chassis.module]]\nslot = 3\ntype = 1\n",
            b'[chassis]\nlisten = "ipc:///x"\ninsecure = true\n',
            b"[chassis]\nslot_count = 2\ninsecure = true\nmodule = [1]\n"]


def key_files():
    """The public key file (16-bit length, bytes), then the secret key file."""
    pub, sec = z85_pair()
    other_pub, _ = z85_pair(33)
    files = [(pub + b"\n", sec + b"\n"), (b"# comment\n\n  " + pub + b"  \n", b"\t" + sec),
             (other_pub + b"\n", sec + b"\n"), (pub, b""), (b"", sec), (pub + b"x", sec),
             (pub, sec[:39]), (b"\r\n" * 3 + pub + b"\r\n", sec + b"\r\n#")]
    return [be16(len(p)) + p + s for p, s in files]


def service_rec(name, state=1, pid=0, flags=1, status=0x8B):
    """A managed service as the agent answers it (120 bytes)."""
    return (name[:52].ljust(52, b"\0") + be32(1, 3, state, pid, 4, 1, 5, 2, 3600) + struct.pack(">Q", 1700000000) +
            be32(1500, flags, 99, status) + struct.pack(">Q", 1700000100))


def agent_info_rec(version, embedded=0):
    """Which agent answers (112 bytes)."""
    return (be32(4321, 1, 1, 1, 1, embedded, 2, 0) + struct.pack(">QQ", 1700000000, 123456) +
            version[:64].ljust(64, b"\0"))


def platform_replies():
    """The function's byte, a 32-bit argument, then the agent's replies: each a mode byte
    (0: raw bytes with a 16-bit length; 1: status, 16-bit body length and body; 2: a failed
    exchange with its code)."""
    def raw(b):
        return bytes([0]) + be16(len(b)) + b

    def msg(status, body):
        return bytes([1]) + be32(status) + be16(len(body)) + body
    mem = b"bgpd".ljust(256, b"\0") + be32(1000, 500, 400)
    seeds = [
        bytes([0]) + be32(0) + msg(0, proc_rec(1, b"init")),
        bytes([0]) + be32(0) + raw(be32(0, 3) + b"abc"), bytes([1]) + be32(0) + raw(be32(0, 9) + b"abc"),
        bytes([0]) + be32(0) + msg(0x40000004, b""), bytes([0]) + be32(0) + bytes([2]) + be32(0x4000000E),
        bytes([2]) + be32(2) + msg(0, be32(1, 7)), bytes([3]) + be32(0) + msg(0, be32(0, 4096)),
        bytes([4]) + be32(1200) + msg(0, be32(321)), bytes([5, 0, 0, 0, 0]) + be16(4) + b"bgpd" + msg(0, be32(77)),
        bytes([6]) + be32(77) + msg(0, mem), bytes([6]) + be32(77) + msg(0, mem[:200]),
        bytes([7]) + be32(0) + msg(0, be32(8)), bytes([7]) + be32(0) + msg(0, be32(0)),
        bytes([8]) + be32(4) + msg(0, bytes([1, 0, 0, 0, 1, 1] + [0] * 10) * 2),
        bytes([9]) + be32(0) + msg(0, be32(1)), bytes([10]) + be32(0) + msg(0, be32(*range(324))),
        bytes([14]) + be32(0) + msg(0, be32(1, 1, 3)),
        bytes([11]) + be32(0) + msg(0, be32(2) + service_rec(b"bgpd", pid=77) + service_rec(b"ospfd", state=5)),
        bytes([11]) + be32(0) + msg(0, be32(2) + service_rec(b"bgpd")) + msg(0, be32(2) + service_rec(b"x" * 52)),
        bytes([11]) + be32(0) + msg(0, be32(3) + service_rec(b"a")) + msg(0, be32(3)),
        bytes([11]) + be32(0) + msg(0, be32(0)), bytes([11]) + be32(0) + msg(0, be32(1) + b"short"),
        bytes([12]) + be32(2) + be16(4) + b"bgpd" + msg(0, be32(1) + service_rec(b"bgpd", pid=7) + service_rec(b"bgpd", state=3)),
        bytes([12]) + be32(1) + be16(0) + msg(0, be32(1)),
        bytes([12]) + be32(3) + be16(4) + b"bgpd" + msg(0x40000003, b""),
        bytes([13]) + be32(0) + msg(0, agent_info_rec(b"1.0.0 (git 0123456789ab)")),
        bytes([13]) + be32(0) + msg(0, agent_info_rec(b"v" * 64)), bytes([13]) + be32(0) + msg(0, b"\0" * 111),
    ]
    return seeds


SHELL_OUTPUT = (b"\nPID    State  PC        Start_cnt    TTY   Type  Process\n"
                b"-----  -----  --------  -----------  ----  ----  -------------\n"
                b"    1      S  7f3a1b2c            1     ?     O  systemd\n"
                b"  321      R  deadbeef            1  pts/0    VL  sshd\n"
                b" 4000      S         0            1     ?     O  \x1b[31mred\x07\x9b\xc2\x85name\r\n"
                b"\nCPU states  :   1.00% user\n\tCPU0 states  :   1.00% user\n\n"
                b"Memory usage:   1K total\n")


def shell_line():
    """The command line up to the first newline; then the repeat (2 to the power of a byte), a
    16-bit piece size, a
    byte that says which pieces are console text, the rows of the first send, and the output."""
    lines = [b"show processes", b"show processes cpu | include bash", b"show processes | include (a+)+$",
             b"show system resources | section CPU", b"show processes log pid 100 | section x",
             b"show processes | exclude ^ *[0-9]+ | count", b"show processes | last 5",
             b"show processes | json", b"show processes | begin sshd | no-more",
             b"show processes | watch 3", b"show processes cpu history data | json",
             b'show processes | include "a|b" | exclude \'x y\'', b"show pro", b"show processes | inc",
             b"show processes | include (x{1000}){1000}", b"show processes | include (.*)*(.*)*x$",
             b"show processes | include \\1", b"show processes vdc 2 | section a",
             b"show system resources interval 5 | include Memory", b"show processes log details | section \\w+",
             b"show processes | include [[:alpha:]]\\b\\d", b"show processes | last 1000001",
             b"show processes | json | count", b"? ", b"show processes |", b'show "unterminated']
    rows = bytes([1, 2]) + be32(0x11FF001C) + bytes([0x11, 2]) + b"12" + be32(0x30FF001D) + bytes([0x30, 4]) + b"sshd"
    seeds = []
    for i, line in enumerate(lines):
        repeat = 0 if i % 3 else 8
        seeds.append(line + b"\n" + bytes([repeat]) + be16(100 if i % 2 else 4096) + bytes([0x55 if i % 2 else 0]) +
                     rows + SHELL_OUTPUT)
    seeds.append(b"show processes | include (a|aa)*b\n" + bytes([12]) + be16(8191) + bytes([0xFF, 0]) + b"a" * 4000)
    # The shell's own commands: after the line, the agent's replies (as platform_replies reads them).
    def msg(status, body):
        return bytes([1]) + be32(status) + be16(len(body)) + body
    two = be32(2) + service_rec(b"bgpd", pid=77) + service_rec(b"\x1b[31mospfd\x07", state=2, status=0x100)
    info = agent_info_rec(b"1.0.0 (git 0123456789ab)")
    own = [(b"show services", msg(0, two)), (b"show services | json", msg(0, two)),
           (b"show services | include bgp", msg(0, two)), (b"show services", msg(0, be32(0)) + msg(0, info)),
           (b"show services", msg(0, be32(0)) + msg(0, agent_info_rec(b"x", embedded=1))),
           (b"show services", msg(0x40000010, b"")), (b"show services", bytes([2]) + be32(0x40000005)),
           (b"show agent", msg(0, info)), (b"show agent | json", msg(0, agent_info_rec(b"v" * 64, embedded=1))),
           (b"start service bgpd", msg(0, be32(1) + service_rec(b"bgpd", state=3) + service_rec(b"bgpd", pid=9))),
           (b"start service bgpd", msg(0, be32(2) + service_rec(b"bgpd", pid=9) + service_rec(b"bgpd", pid=9))),
           (b"stop service bgpd", msg(0, be32(1) + service_rec(b"bgpd", pid=9) + service_rec(b"bgpd", state=3))),
           (b"stop service bgpd", msg(0, be32(1) + service_rec(b"bgpd", state=2) + service_rec(b"bgpd", state=3))),
           (b"stop service bgpd", msg(0, be32(3) + service_rec(b"bgpd", pid=9) + service_rec(b"bgpd", pid=9))),
           (b"restart service bgpd | json", msg(0, be32(1) + service_rec(b"bgpd", pid=9) + service_rec(b"bgpd", pid=10))),
           (b"restart service x", msg(0x4000000F, b"") + msg(0, two)),
           (b"restart service x", msg(0x4000000F, b"") + msg(0, be32(0))),
           (b"stop service bgpd", msg(0x40000005, b"")), (b"start service bgpd", msg(0x40000010, b""))]
    seeds += [line + b"\n" + replies for line, replies in own]
    return seeds


def metrics_access():
    """Mode 0: headers (16-bit length, text, a null-header flag byte) against secrets the input
    cannot know. Mode 1: a token flag, the secret file (16-bit length, bytes), then headers.
    Mode 2: a listen address (16-bit length, text)."""
    import base64
    import ctypes
    libcrypt = ctypes.CDLL("libcrypt.so.1")
    libcrypt.crypt.restype = ctypes.c_char_p
    hashed = libcrypt.crypt(b"pass", b"$6$fuzzseedsalt$")

    def headers(*hs):
        return b"".join(be16(len(h)) + h + bytes([0]) for h in hs)
    basic = b"Basic " + base64.b64encode(b"scraper:pass")
    seeds = [bytes([0]) + headers(b"Bearer abc", basic, b"basic   Og==", b"Bearer ", b"Digest x", b""),
             bytes([0]) + be16(0) + bytes([1]),
             bytes([1, 1]) + be16(10) + b"tok3n-123\n" + headers(b"Bearer tok3n-123", b"bearer  tok3n-123 "),
             bytes([1, 0]) + be16(len(hashed) + 9) + b"scraper:" + hashed + b"\n" + headers(basic, basic, b"Basic x"),
             bytes([1, 0]) + be16(30) + b"# users\n\nnohash:plain\nx:$zz$\n",
             bytes([1, 1]) + be16(6) + b"a b c\n"]
    for addr in [b"127.0.0.1:9100", b"[::1]:9100", b"localhost:80", b":9", b"[::1]", b"1.2.3.4:99999",
                 b"0.0.0.0:0", b"[fe80::1%eth0]:1"]:
        seeds.append(bytes([2]) + be16(len(addr)) + addr)
    return seeds


TARGETS = {"agent_request": agent_request, "library_replies": library_replies,
           "proc_readers": proc_readers,
           "chassis_module": chassis_module, "chassis_supervisor": chassis_supervisor,
           "agent_config": agent_config, "chassis_config": chassis_config, "key_files": key_files,
           "platform_replies": platform_replies,
           "shell_line": shell_line,
           "metrics_access": metrics_access}


def write(target, seeds):
    out = os.path.join(HERE, "corpus", target)
    os.makedirs(out, exist_ok=True)
    for s in seeds:
        with open(os.path.join(out, hashlib.sha1(s).hexdigest()), "wb") as f:
            f.write(s)
    print(f"{target}: {len(seeds)} seeds in {out}")


def main():
    names = sys.argv[1:] or sorted(TARGETS)
    for n in names:
        write(n, TARGETS[n]())


if __name__ == "__main__":
    main()
