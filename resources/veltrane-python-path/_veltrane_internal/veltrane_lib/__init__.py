"""Veltrane's worker library: the Python worker program's request handling,
also importable inside a Jupyter kernel, where the application calls
process_json_request_jupyter with a request envelope."""

from . import protocol, requests

__all__ = ["process_json_request_jupyter"]


def process_json_request_jupyter(envelope_json, globals_=None):
    """Answers one request envelope inside a kernel; gives the reply envelope
    as JSON text in ASCII, so that its printed form reads back unchanged."""
    try:
        request_id, data = protocol.parse_envelope(envelope_json)
    except Exception as exc:  # no id to answer: report under an empty one
        return protocol.reply_text("", {"Err": protocol.error_record(exc)}, ascii_only=True)
    req = requests.Request(request_id, data, globals_)
    return protocol.reply_text(request_id, protocol.answer(req), ascii_only=True)
