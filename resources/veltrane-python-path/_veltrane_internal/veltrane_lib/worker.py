"""The worker's main loop: requests from standard input, replies on the
protocol stream, each request on a thread of its own so that slow ones do not
hold up the rest. Threads are kept for later requests: DuckDB's first query
on a new thread costs tens of milliseconds more (its per-thread state and
allocator caches start cold), which was most of a page read's time.

The protocol stream is a private copy of the original standard output; file
descriptor 1 and sys.stdout are pointed at standard error, so nothing that a
library prints can break a reply line.
"""

import os
import queue
import sys
import threading

from . import protocol, requests
from .errors import error_record


class _Replies:
    def __init__(self, stream):
        self._stream = stream
        self._lock = threading.Lock()

    def send(self, request_id, outcome):
        line = protocol.reply_text(request_id, outcome, ascii_only=False).encode("utf-8") + b"\n"
        with self._lock:
            self._stream.write(line)
            self._stream.flush()


class _Threads:
    """Runs each job at once: on an idle thread, or on a new one when every
    thread is busy."""

    def __init__(self):
        self._jobs = queue.SimpleQueue()
        self._lock = threading.Lock()
        # Threads that have finished a job and wait for the next, less those
        # already promised to a submitted job.
        self._idle = 0

    def submit(self, job):
        with self._lock:
            spawn = self._idle == 0
            if not spawn:
                self._idle -= 1
        self._jobs.put(job)
        if spawn:
            threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            job = self._jobs.get()
            try:
                job()
            except Exception as exc:  # a job's failure must not lose the thread
                _log("a request failed outside its reply: %r" % exc)
            with self._lock:
                self._idle += 1


def _log(message):
    sys.stderr.write("veltrane worker: %s\n" % message)
    sys.stderr.flush()


def _send_or_exit(replies, request_id, outcome):
    try:
        replies.send(request_id, outcome)
    except (BrokenPipeError, OSError):
        os._exit(0)  # the application is gone


def _serve(replies, req):
    _send_or_exit(replies, req.id, protocol.answer(req))
    if requests.kind_of(req.data) == protocol.TERMINATE:
        os._exit(0)


def _dispatch(replies, threads, raw):
    line = raw.rstrip(b"\r\n")
    if not line.strip():
        return
    try:
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError:
            # Answer under its id if that is readable, but never run altered text.
            request_id, _ = protocol.parse_envelope(line.decode("utf-8", errors="replace"))
            raise protocol.EnvelopeError("Invalid request line: not UTF-8", request_id)
        request_id, data = protocol.parse_envelope(text)
    except protocol.EnvelopeError as exc:
        if exc.request_id is protocol.NO_ID:
            _log("skipped a request line: %s" % exc.message)
        else:
            replies.send(exc.request_id, {"Err": error_record(exc)})
        return
    req = requests.Request(request_id, data)
    if requests.kind_of(data) in requests.CANCELLABLE:
        requests.CLIENTS.expect(request_id)
    threads.submit(lambda: _serve(replies, req))


def _started_id():
    """A random version-4 UUID's text: the uuid module alone would add
    milliseconds to every start."""
    raw = bytearray(os.urandom(16))
    raw[6] = raw[6] & 0x0F | 0x40
    raw[8] = raw[8] & 0x3F | 0x80
    h = raw.hex()
    return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])


def main():
    stream = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    replies = _Replies(stream)
    # An application that quits while the worker starts has closed the pipe.
    _send_or_exit(replies, _started_id(), {"Ok": {"type": "WorkerStarted"}})

    threads = _Threads()
    for raw in sys.stdin.buffer:
        try:
            _dispatch(replies, threads, raw)
        except Exception as exc:  # one bad line must never end the worker
            _log("failed to dispatch a request line: %r" % exc)
    # Standard input ends when the application does.
    stream.flush()
    os._exit(0)
