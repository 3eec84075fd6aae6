#!/usr/bin/python3
"""Captures the raw ZeroMQ frames of one real ipykernel, once, as test fixtures.

Starts a kernel with a fixed test key, sends each request kind over plain
pyzmq sockets and writes every reply and IOPub message, frame by frame, to
fixtures/frames.json. Run it again only when the fixtures must change:
  /usr/bin/python3 tests/jupyter_client/capture_frames.py
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

import zmq
from jupyter_client.session import Session

KEY = "0a1b2c3d-test-key-for-fixtures"
HERE = os.path.dirname(os.path.abspath(__file__))


def free_ports(n):
    socks, ports = [], []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return ports


def main():
    shell_port, iopub_port, stdin_port, control_port, hb_port = free_ports(5)
    conn = dict(shell_port=shell_port, iopub_port=iopub_port, stdin_port=stdin_port, control_port=control_port,
                hb_port=hb_port, ip="127.0.0.1", key=KEY, transport="tcp", signature_scheme="hmac-sha256")
    tmp = tempfile.mkdtemp()
    path = os.path.join(tmp, "kernel.json")
    with open(path, "w") as f:
        json.dump(conn, f)
    env = dict(os.environ, PYDEVD_DISABLE_FILE_VALIDATION="1")
    kernel = subprocess.Popen([sys.executable, "-m", "ipykernel_launcher", "-f", path], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ctx = zmq.Context()
    session = Session(key=KEY.encode(), username="client")

    def req(port):
        s = ctx.socket(zmq.REQ)
        s.setsockopt(zmq.LINGER, 0)
        s.connect("tcp://127.0.0.1:%d" % port)
        return s

    shell, control = req(shell_port), req(control_port)
    iopub = ctx.socket(zmq.SUB)
    iopub.setsockopt(zmq.SUBSCRIBE, b"")
    iopub.connect("tcp://127.0.0.1:%d" % iopub_port)

    captured = []

    def record(channel, frames):
        text = [f.decode("utf-8") for f in frames]
        delim = text.index("<IDS|MSG>")
        header = json.loads(text[delim + 2])
        captured.append({"channel": channel, "msg_type": header["msg_type"], "frames": text})

    def drain_iopub(seconds):
        end = time.time() + seconds
        while time.time() < end:
            if iopub.poll(100):
                record("iopub", iopub.recv_multipart())

    def ask(sock, channel, msg_type, content):
        session.send(sock, msg_type, content)
        if not sock.poll(20000):
            raise SystemExit("no reply to " + msg_type)
        record(channel, sock.recv_multipart())

    # Wait for the kernel: kernel_info until it answers.
    time.sleep(1.5)
    ask(control, "control", "kernel_info_request", {})
    drain_iopub(1.0)
    execute = dict(silent=False, store_history=True, user_expressions={}, allow_stdin=True, stop_on_error=False)
    ask(shell, "shell", "execute_request", dict(execute, code="print('hi')\n6*7"))
    ask(shell, "shell", "execute_request", dict(execute, code="1/0"))
    ask(shell, "shell", "execute_request", dict(execute, code=(
        "from IPython.display import display, clear_output\n"
        "h = display({'text/plain': 'one'}, raw=True, display_id=True)\n"
        "h.update({'text/plain': 'two'}, raw=True)\n"
        "clear_output(wait=True)\n")))
    ask(shell, "shell", "complete_request", dict(code="import o", cursor_pos=8))
    ask(shell, "shell", "inspect_request", dict(code="len", cursor_pos=3, detail_level=0))
    ask(shell, "shell", "history_request", dict(output=False, raw=True, hist_access_type="tail", n=2))
    ask(shell, "shell", "is_complete_request", dict(code="for i in x:"))
    ask(shell, "shell", "comm_info_request", {})
    ask(control, "control", "interrupt_request", {})
    drain_iopub(1.0)
    ask(control, "control", "shutdown_request", dict(restart=False))
    drain_iopub(0.5)
    kernel.wait(10)

    # One message of each kind and channel is enough.
    seen, kept = set(), []
    for m in captured:
        k = (m["channel"], m["msg_type"], m["frames"][-1][:40] if m["msg_type"] == "execute_reply" else "")
        if k not in seen:
            seen.add(k)
            kept.append(m)
    with open(os.path.join(HERE, "fixtures", "frames.json"), "w") as f:
        json.dump({"key": KEY, "messages": kept}, f, indent=1, ensure_ascii=False)
        f.write("\n")
    print("captured", len(kept), "messages:", ", ".join(m["msg_type"] for m in kept))


if __name__ == "__main__":
    main()
