#!/usr/bin/env python3
"""rvagent speaks the service manager's notification protocol as the Type=notify unit needs:
READY=1 once its socket listens (not before: a unit ordered after it may connect at once),
STOPPING=1 when it stops. The test plays the service manager's side: a datagram socket named in
NOTIFY_SOCKET.

notify_test.py RVAGENT
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def receive(sock, deadline_s):
    sock.settimeout(deadline_s)
    try:
        return sock.recv(4096).decode()
    except socket.timeout:
        return None


def main():
    agent = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="rv-notify.") as work:
        notify_path = os.path.join(work, "notify")
        agent_socket = os.path.join(work, "agent.sock")
        manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        manager.bind(notify_path)
        env = dict(os.environ, NOTIFY_SOCKET=notify_path)
        proc = subprocess.Popen([agent, "--socket", agent_socket, "--state-dir", "-"], env=env,
                                stderr=subprocess.PIPE, text=True)
        try:
            message = receive(manager, 10)
            if message is None:
                fail("no notification within 10 s")
            lines = message.split("\n")
            if "READY=1" not in lines:
                fail("the first notification is not READY=1: %r" % message)
            # Ready means connectable: the socket listens when the manager hears of it.
            client = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            try:
                client.connect(agent_socket)
            except OSError as e:
                fail("READY=1 came before %s listened: %s" % (agent_socket, e))
            client.close()
            if "STATUS=serving on " + agent_socket not in lines:
                fail("no STATUS naming the socket: %r" % message)
            proc.send_signal(signal.SIGTERM)
            message = receive(manager, 10)
            if message is None or "STOPPING=1" not in message.split("\n"):
                fail("no STOPPING=1 after SIGTERM: %r" % message)
            if proc.wait(timeout=20) != 0:
                fail("rvagent exited %d: %s" % (proc.returncode, proc.stderr.read()))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            manager.close()
    print("ok")


if __name__ == "__main__":
    main()
