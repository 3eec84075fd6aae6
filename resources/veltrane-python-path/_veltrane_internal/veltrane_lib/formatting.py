"""Code formatting for notebook blocks and the console. A WorkerError with an
empty message tells the front end that the code is already formatted.

The formatters run in a child process of their own (formatter_child.py),
bounded in input, time and memory, and stopped when the request is cancelled:
black takes about a second and 1 MB of memory per kilobyte of code, sqlparse
grows quadratically on a long select list and a hundred times the input on a
long string literal, and neither can be interrupted in this process.
"""

import json
import os
import sys
import time

from .errors import WorkerError, cancelled

# About 3,000 lines: more than any block or query written by hand, and black
# still finishes on it within seconds and a few hundred MB.
MAX_CODE_BYTES = 128 * 1024
TIMEOUT_S = 30
# The child's address space: the interpreter and a formatter's peak on
# MAX_CODE_BYTES of code, with room to spare.
MEMORY_LIMIT_BYTES = 512 * 1024 * 1024
_POLL_S = 0.1
_CHILD = os.path.join(os.path.dirname(os.path.realpath(__file__)), "formatter_child.py")
TOO_LARGE = "The code is too large to format."


def _checked_text(code):
    if len(code) > MAX_CODE_BYTES:
        raise WorkerError(TOO_LARGE)
    try:
        size = len(code.encode("utf-8"))
    except UnicodeEncodeError as exc:
        raise WorkerError("Cannot format the code: it holds a lone surrogate (\\u%04x at character %d), "
                          "which is not valid Unicode." % (ord(code[exc.start]), exc.start + 1))
    if size > MAX_CODE_BYTES:
        raise WorkerError(TOO_LARGE)


def _run_child(language, code, is_cancelled, timeout_s):
    # Imported at the first formatting, not at the worker's start.
    import subprocess
    import tempfile

    # The request goes in as a file: communicate() stops feeding a pipe after
    # its first timeout. An unnamed file, its owner's only.
    with tempfile.TemporaryFile() as request:
        request.write(json.dumps({"language": language, "code": code, "memory_limit": MEMORY_LIMIT_BYTES,
                                  "cpu_limit": int(timeout_s) + 10}).encode("ascii"))
        request.seek(0)
        proc = subprocess.Popen([sys.executable, "-I", _CHILD], stdin=request, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
    deadline = time.monotonic() + timeout_s
    try:
        while True:
            try:
                out, err = proc.communicate(timeout=_POLL_S)
                break
            except subprocess.TimeoutExpired:
                pass
            if is_cancelled():
                raise cancelled()
            if time.monotonic() >= deadline:
                raise WorkerError("Formatting took longer than %d seconds and was stopped." % timeout_s)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    try:
        return json.loads(out)
    except ValueError:
        detail = err.decode("utf-8", "replace").strip().splitlines()
        raise WorkerError("The formatter stopped unexpectedly (exit code %s)%s" % (
            proc.returncode, ": " + detail[-1] if detail else "."))


def format_code(language, code, dialect=None, is_cancelled=lambda: False, timeout_s=TIMEOUT_S):
    if language not in ("python", "sql"):
        raise WorkerError("Unknown language: %s" % language)
    _checked_text(code)
    answer = _run_child(language, code, is_cancelled, timeout_s)
    if answer.get("too_large"):
        raise WorkerError(TOO_LARGE)
    if "error" in answer:
        raise WorkerError(answer["error"])
    formatted = answer["formatted"]
    if formatted.strip() == code.strip():
        raise WorkerError("")
    return formatted
