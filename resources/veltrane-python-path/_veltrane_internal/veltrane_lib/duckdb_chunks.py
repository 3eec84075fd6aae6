"""Rows of a DuckDB result read chunk by chunk from its vectors' memory.

The value accessors cost several C calls a cell, which made the cell
conversion the larger part of a 1,000-row page; here a column of a chunk is
copied out in a few calls and unpacked in bulk. Only the types whose memory
layout is plain are read so: a select casts its other columns to text first
(duckdb_clients), and only a result that no select can wrap, with a column
of another type, goes through the value accessors (the two cannot be mixed
on one result).
"""

import ctypes
import math
import struct

from . import duckdb_capi as capi
from .errors import WorkerError

# Type id -> memoryview format of one value.
_FORMATS = {1: "?", 2: "b", 3: "h", 4: "i", 5: "q", 6: "B", 7: "H", 8: "I", 9: "Q", 10: "f", 11: "d"}
_FLOATS = {10, 11}
_VARCHAR = 17
# duckdb_string_t: the length, then the bytes inline when they fit in 12, else
# a 4-byte prefix and a pointer to them.
_STRING = struct.Struct("<I12s")
_INLINE = 12
_POINTER = struct.Struct("<4xQ")


def readable(ids):
    return all(tid in _FORMATS or tid == _VARCHAR for tid in ids)


def _valid_rows(vector, size):
    """None when every row is valid, else one flag a row."""
    mask = capi.lib().duckdb_vector_get_validity(vector)
    if not mask:
        return None
    bits = ctypes.string_at(mask, (size + 7) // 8)
    return [bool(bits[row >> 3] >> (row & 7) & 1) for row in range(size)]


def _strings(data, size, valid):
    out = []
    for row, (length, body) in enumerate(_STRING.iter_unpack(ctypes.string_at(data, size * _STRING.size))):
        if valid is not None and not valid[row]:
            # A null slot's bytes are undefined: its pointer is never followed.
            out.append(None)
            continue
        raw = body[:length] if length <= _INLINE else ctypes.string_at(_POINTER.unpack(body)[0], length)
        out.append(raw.decode("utf-8", "replace"))
    return out


def _column(vector, tid, size):
    data = capi.lib().duckdb_vector_get_data(vector)
    valid = _valid_rows(vector, size)
    if tid == _VARCHAR:
        return _strings(data, size, valid)
    fmt = _FORMATS[tid]
    values = memoryview(ctypes.string_at(data, size * struct.calcsize(fmt))).cast(fmt).tolist()
    if tid in _FLOATS:
        # JSON has no NaN or infinity: they come as DuckDB spells them, which
        # is Python's spelling too.
        values = [v if math.isfinite(v) else str(v) for v in values]
    if valid is not None:
        values = [v if ok else None for v, ok in zip(values, valid)]
    return values


def _chunk_rows(chunk, ids, size, first):
    lib = capi.lib()
    columns = [_column(lib.duckdb_data_chunk_get_vector(chunk, first + col), tid, size) for col, tid in enumerate(ids)]
    return [list(row) for row in zip(*columns)] if columns else [[] for _ in range(size)]


def _text_runs(data, size):
    """The bytes of a chunk's non-null VARCHAR values, one after the other,
    as a few pieces: texts that DuckDB keeps next to each other in memory
    (most of a materialised result's) are copied out in one call, which
    took a call a value before. Only the bytes of the values themselves are
    read: a piece spans texts that touch."""
    out = []
    start = end = 0
    for length, body in _STRING.iter_unpack(ctypes.string_at(data, size * _STRING.size)):
        if length <= _INLINE:
            if end > start:
                out.append(ctypes.string_at(start, end - start))
            start = end = 0
            out.append(body[:length])
            continue
        at = _POINTER.unpack(body)[0]
        if at != end:
            if end > start:
                out.append(ctypes.string_at(start, end - start))
            start = at
        end = at + length
    if end > start:
        out.append(ctypes.string_at(start, end - start))
    return out


def _each_chunk(result_raw, read):
    """Yields read(chunk, size) for each chunk of a result, materialised or
    streaming, until it ends; raises the query's error when a streaming one
    fails."""
    lib = capi.lib()
    while True:
        chunk = ctypes.c_void_p(lib.duckdb_fetch_chunk(result_raw))
        size = lib.duckdb_data_chunk_get_size(chunk) if chunk else 0
        if not size:
            if chunk:
                lib.duckdb_destroy_data_chunk(ctypes.byref(chunk))
            error = lib.duckdb_result_error(ctypes.byref(result_raw))
            if error:
                raise WorkerError(error.decode("utf-8", "replace"))
            return
        try:
            taken = read(chunk, size)
        finally:
            lib.duckdb_destroy_data_chunk(ctypes.byref(chunk))
        yield taken


def concatenated_texts(result_raw):
    """The texts of a result's first column, a VARCHAR that holds no null,
    one after the other: one text, decoded once, instead of a value a row."""
    lib = capi.lib()
    parts = []
    for pieces in _each_chunk(result_raw, lambda chunk, size: _text_runs(
            lib.duckdb_vector_get_data(lib.duckdb_data_chunk_get_vector(chunk, 0)), size)):
        parts.extend(pieces)
    return b"".join(parts).decode("utf-8", "replace")


def drain(result_raw):
    """Reads a result to its end, holding none of its rows (see _each_chunk)."""
    for _ in _each_chunk(result_raw, lambda chunk, size: None):
        pass


def _text_bytes(chunk, ids, size, first):
    """The bytes of a chunk's non-null VARCHAR values, read from their
    lengths alone."""
    lib = capi.lib()
    total = 0
    for col, tid in enumerate(ids):
        if tid != _VARCHAR:
            continue
        vector = lib.duckdb_data_chunk_get_vector(chunk, first + col)
        valid = _valid_rows(vector, size)
        slots = _STRING.iter_unpack(ctypes.string_at(lib.duckdb_vector_get_data(vector), size * _STRING.size))
        total += sum(length for row, (length, _) in enumerate(slots) if valid is None or valid[row])
    return total


def fetch_rows(result_raw, ids, first=0, wanted=None):
    """Yields the rows of each chunk of a result until it ends (see
    _each_chunk): the columns from the first-th on, of types ids. With
    wanted, a function of a chunk's bytes of text (_text_bytes), a chunk it
    refuses yields None, its cells never copied out: one chunk is up to
    2,048 rows, however large their texts."""
    def read(chunk, size):
        if wanted is not None and not wanted(_text_bytes(chunk, ids, size, first)):
            return None
        return _chunk_rows(chunk, ids, size, first)

    return _each_chunk(result_raw, read)
