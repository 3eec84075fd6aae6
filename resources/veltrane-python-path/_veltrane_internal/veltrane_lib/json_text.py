"""Values that are JSON text already, spliced into a reply as they are.

A page of rows that DuckDB has spelled as JSON is carried as its text rather
than as Python values that json.dumps would spell again.
"""

import json
import os


class JsonText:
    """One JSON value given as its compact text."""

    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text


def dumps(value, ascii_only):
    """Compact JSON text of value; the JsonText members of its objects (at any
    depth of objects, not inside lists) are spliced in. json.dumps' errors
    pass through."""
    spliced = []
    # ASCII, so that an ASCII reply stays a one-byte string: a marker past
    # it made CPython widen the whole text, which made the splice and the
    # reply's encoding several times slower for a page of rows.
    marker = "veltrane-%s:" % os.urandom(16).hex()

    def placeholders(item):
        if isinstance(item, JsonText):
            if ascii_only and not item.text.isascii():
                return json.loads(item.text)
            spliced.append(item.text)
            return "%s%d" % (marker, len(spliced) - 1)
        if isinstance(item, dict):
            return {key: placeholders(member) for key, member in item.items()}
        return item

    text = json.dumps(placeholders(value), ensure_ascii=ascii_only, separators=(",", ":"), allow_nan=False)
    for index, raw in enumerate(spliced):
        # The marker is random: its quoted spelling occurs nowhere else.
        text = text.replace(json.dumps("%s%d" % (marker, index), ensure_ascii=ascii_only), raw, 1)
    return text
