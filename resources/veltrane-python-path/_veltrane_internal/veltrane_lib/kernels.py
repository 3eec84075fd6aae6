"""Starting Jupyter kernels with a given interpreter.

The kernel gets a fresh connection file (loopback, random ports and key),
this library on its import path so that the application's requests can run
inside it, and no share of the worker's standard output, which carries the
worker protocol. The start waits until the kernel answers a kernel_info
request, so a kernel that cannot start is reported instead of left silent.
"""

import os
import sys
import time

from .errors import WorkerError

READY_TIMEOUT_S = 60
_LIBRARY_ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", ".."))
_kernels = []


def _kernel_env():
    env = dict(os.environ)
    paths = [_LIBRARY_ROOT] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    # Quiets the debugger's frozen-modules warning of Python 3.11 kernels.
    env.setdefault("PYDEVD_DISABLE_FILE_VALIDATION", "1")
    # The kernel ends with the worker, which lives as long as the application.
    env["JPY_PARENT_PID"] = str(os.getpid())
    return env


def start_kernel(python_interpreter_path):
    # Imported at the first kernel's start, not at the worker's (secrets
    # alone loads the crypto library).
    import secrets
    import shutil
    import subprocess
    import tempfile

    from jupyter_client.blocking import BlockingKernelClient
    from jupyter_client.connect import write_connection_file

    _kernels[:] = [p for p in _kernels if p.poll() is None]
    runtime_dir = tempfile.mkdtemp(prefix="veltrane-kernel-")
    # The helper's default key is empty, which would leave the kernel's
    # messages unsigned.
    connection_file, info = write_connection_file(
        fname=os.path.join(runtime_dir, "kernel.json"), ip="127.0.0.1", transport="tcp",
        key=secrets.token_hex(32).encode("ascii"))
    try:
        process = subprocess.Popen(
            [python_interpreter_path, "-m", "ipykernel_launcher", "-f", connection_file],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=sys.stderr.fileno(),
            env=_kernel_env(), start_new_session=True)
    except OSError as exc:
        shutil.rmtree(runtime_dir, ignore_errors=True)
        raise WorkerError("Could not start Python kernel: %s" % exc)
    _kernels.append(process)

    client = BlockingKernelClient()
    client.load_connection_info(info)
    client.start_channels()
    try:
        deadline = time.monotonic() + READY_TIMEOUT_S
        while True:
            code = process.poll()
            if code is not None:
                raise WorkerError("Python kernel exited with code %d before it was ready" % code)
            if time.monotonic() > deadline:
                process.kill()
                process.wait()
                raise WorkerError("Python kernel did not answer within %d seconds" % READY_TIMEOUT_S)
            client.kernel_info()
            try:
                reply = client.get_shell_msg(timeout=1)
            except Exception:  # queue.Empty: not up yet
                continue
            # Any answer to one of the requests sent so far shows it is up.
            if reply.get("msg_type") == "kernel_info_reply":
                break
    finally:
        client.stop_channels()
        # The kernel has read its connection file; the key stays off the disk.
        shutil.rmtree(runtime_dir, ignore_errors=True)

    key = info["key"]
    return {
        "shell_port": info["shell_port"],
        "iopub_port": info["iopub_port"],
        "stdin_port": info["stdin_port"],
        "hb_port": info["hb_port"],
        "control_port": info["control_port"],
        "ip": info["ip"],
        "key": key.decode("ascii") if isinstance(key, bytes) else key,
        "transport": info["transport"],
    }
