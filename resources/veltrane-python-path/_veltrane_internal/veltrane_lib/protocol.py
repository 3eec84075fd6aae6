"""The envelope of the worker protocol: {"id", "data"} in, {"id", "data":
{"Ok" | "Err"}} out, one compact JSON text per line."""

import json

from .errors import WorkerError, error_record
from . import json_text, requests

TERMINATE = "Terminate"


def reply_text(request_id, outcome, ascii_only):
    try:
        return json_text.dumps({"id": request_id, "data": outcome}, ascii_only)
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


NO_ID = object()


class EnvelopeError(WorkerError):
    """An unusable request line; request_id is its id when one could be read
    (any JSON value, null included), else NO_ID."""

    def __init__(self, message, request_id=NO_ID):
        super().__init__(message)
        self.request_id = request_id


def _readable_id(text):
    """The id of a line the strict reader refused, read leniently (raw control
    characters in strings, integers too long to convert) so that the error
    goes back under it; NO_ID when even that fails. Nothing else of the line
    is used."""
    try:
        envelope = json.loads(text, strict=False, parse_int=str)
    except (ValueError, RecursionError):
        return NO_ID
    if isinstance(envelope, dict) and isinstance(envelope.get("id"), str):
        return envelope["id"]
    return NO_ID


def parse_envelope(text):
    """(id, data) of a request line; raises EnvelopeError when unusable."""
    try:
        envelope = json.loads(text)
    except (ValueError, RecursionError) as exc:
        raise EnvelopeError("Invalid request line: %s" % exc, _readable_id(text))
    if not isinstance(envelope, dict) or "id" not in envelope:
        raise EnvelopeError("Invalid request envelope")
    request_id = envelope["id"]
    if not isinstance(request_id, str):
        raise EnvelopeError("Invalid request envelope: the id is not a string", request_id)
    if "data" not in envelope:
        raise EnvelopeError("Invalid request envelope: no data", request_id)
    return request_id, envelope["data"]
