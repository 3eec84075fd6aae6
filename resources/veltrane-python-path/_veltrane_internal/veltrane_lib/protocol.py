"""The envelope of the worker protocol: {"id", "data"} in, {"id", "data":
{"Ok" | "Err"}} out, one compact JSON text per line."""

import json

from .errors import WorkerError, error_record
from . import requests

TERMINATE = "Terminate"


def reply_text(request_id, outcome, ascii_only):
    try:
        return json.dumps({"id": request_id, "data": outcome}, ensure_ascii=ascii_only,
                          separators=(",", ":"), allow_nan=False)
    except (TypeError, ValueError) as exc:
        return json.dumps({"id": request_id, "data": {"Err": error_record(exc)}}, ensure_ascii=ascii_only,
                          separators=(",", ":"))


def answer(req):
    """The "data" member of the reply to one request."""
    try:
        if requests.kind_of(req.data) == TERMINATE:
            return {"Ok": {"type": "TerminateSuccess"}}
        return {"Ok": requests.handle(req)}
    except Exception as exc:  # every failure becomes the reply's error record
        return {"Err": error_record(exc)}
    finally:
        requests.CLIENTS.done(req.id)


def parse_envelope(text):
    """(id, data) of a request line; raises WorkerError when unreadable."""
    try:
        envelope = json.loads(text)
    except ValueError as exc:
        raise WorkerError("Invalid request line: %s" % exc)
    if not isinstance(envelope, dict) or not isinstance(envelope.get("id"), str) or "data" not in envelope:
        raise WorkerError("Invalid request envelope")
    return envelope["id"], envelope["data"]
