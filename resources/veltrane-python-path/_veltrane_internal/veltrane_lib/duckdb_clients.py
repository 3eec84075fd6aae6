"""DuckDB connections held by the worker, keyed by (conn_id, client_id).

Clients of one database file share one database instance, clients of one
in-memory connection id share one in-memory database; each client has its own
connection. Queries on one client run one at a time, except on a client
connected side by side (the embedded connection, whose one client serves
every tab's page reads): each of its requests runs on a free connection of
its database, opened when all are busy, so none waits behind another's
statement. Cancelling a request interrupts only the connection that is
running that request; a request cancelled before it started never runs.
"""

import contextlib
import ctypes
import errno
import math
import os
import re
import stat
import threading
import time

from . import duckdb_capi as capi
from . import duckdb_chunks
from . import frames
from .errors import Cancelled, WorkerError, cancelled
from .json_text import JsonText

_SIMPLE_TYPES = {
    1: "BOOLEAN", 2: "TINYINT", 3: "SMALLINT", 4: "INTEGER", 5: "BIGINT",
    6: "UTINYINT", 7: "USMALLINT", 8: "UINTEGER", 9: "UBIGINT", 10: "FLOAT",
    11: "DOUBLE", 12: "TIMESTAMP", 13: "DATE", 14: "TIME", 15: "INTERVAL",
    16: "HUGEINT", 32: "UHUGEINT", 17: "VARCHAR", 18: "BLOB", 20: "TIMESTAMP_S",
    21: "TIMESTAMP_MS", 22: "TIMESTAMP_NS", 27: "UUID", 29: "BIT",
    30: "TIME WITH TIME ZONE", 31: "TIMESTAMP WITH TIME ZONE", 35: "BIGNUM",
    36: '"NULL"', 39: "TIME_NS",
}
_SIGNED_INTS = {2, 3, 4, 5}
_UNSIGNED_INTS = {6, 7, 8, 9}
_FLOATS = {10, 11}
# Types whose values reach the front end unchanged from a cached file; every
# other type is shown through its text form.
_PLAIN_CAST_TYPES = {
    "BOOLEAN", "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT", "USMALLINT",
    "UINTEGER", "UBIGINT", "FLOAT", "DOUBLE", "VARCHAR",
}
_QUOTED_IDENT = re.compile(r'^"(?:[^"]|"")*"$', re.S)


def _quote_ident(name):
    return '"' + name.replace('"', '""') + '"'


def _sql_string(text):
    return "'" + text.replace("'", "''") + "'"


def type_name(ltype):
    """DuckDB's SQL name of a logical type (nested types spelled out)."""
    lib = capi.lib()
    alias = capi.take_string(lib.duckdb_logical_type_get_alias(ltype))
    if alias:
        return alias
    tid = lib.duckdb_get_type_id(ltype)
    if tid in _SIMPLE_TYPES:
        return _SIMPLE_TYPES[tid]
    if tid == 19:
        return "DECIMAL(%d,%d)" % (lib.duckdb_decimal_width(ltype), lib.duckdb_decimal_scale(ltype))
    if tid == 24:
        return _child(lib.duckdb_list_type_child_type(ltype)) + "[]"
    if tid == 33:
        return "%s[%d]" % (_child(lib.duckdb_array_type_child_type(ltype)), lib.duckdb_array_type_array_size(ltype))
    if tid == 26:
        return "MAP(%s, %s)" % (_child(lib.duckdb_map_type_key_type(ltype)), _child(lib.duckdb_map_type_value_type(ltype)))
    if tid in (25, 28):
        if tid == 25:
            count, name_fn, type_fn, word = (lib.duckdb_struct_type_child_count(ltype), lib.duckdb_struct_type_child_name,
                                             lib.duckdb_struct_type_child_type, "STRUCT")
        else:
            count, name_fn, type_fn, word = (lib.duckdb_union_type_member_count(ltype), lib.duckdb_union_type_member_name,
                                             lib.duckdb_union_type_member_type, "UNION")
        members = []
        for i in range(count):
            members.append("%s %s" % (_quote_ident(capi.take_string(name_fn(ltype, i)) or ""), _child(type_fn(ltype, i))))
        return "%s(%s)" % (word, ", ".join(members))
    if tid == 23:
        values = [_sql_string(capi.take_string(lib.duckdb_enum_dictionary_value(ltype, i)) or "")
                  for i in range(lib.duckdb_enum_dictionary_size(ltype))]
        return "ENUM(%s)" % ", ".join(values)
    return "UNKNOWN"


def _child(ltype):
    try:
        return type_name(ltype)
    finally:
        handle = ctypes.c_void_p(ltype)
        capi.lib().duckdb_destroy_logical_type(ctypes.byref(handle))


def _cell(lib, res, col, row, tid):
    if lib.duckdb_value_is_null(res, col, row):
        return None
    if tid == 1:
        return bool(lib.duckdb_value_boolean(res, col, row))
    if tid in _SIGNED_INTS:
        return lib.duckdb_value_int64(res, col, row)
    if tid in _UNSIGNED_INTS:
        return lib.duckdb_value_uint64(res, col, row)
    if tid in _FLOATS:
        value = lib.duckdb_value_double(res, col, row)
        # JSON has no NaN or infinity: keep them as DuckDB spells them.
        if math.isfinite(value):
            return value
    return capi.take_string(lib.duckdb_value_varchar(res, col, row))


class _Result:
    """A materialised duckdb_result, destroyed when done."""

    def __init__(self):
        self.raw = capi.duckdb_result()

    def ref(self):
        return ctypes.byref(self.raw)

    def close(self):
        capi.lib().duckdb_destroy_result(self.ref())

    def columns(self):
        lib = capi.lib()
        names, types, ids = [], [], []
        for col in range(lib.duckdb_column_count(self.ref())):
            names.append((lib.duckdb_column_name(self.ref(), col) or b"").decode("utf-8", "replace"))
            ltype = lib.duckdb_column_logical_type(self.ref(), col)
            ids.append(lib.duckdb_get_type_id(ltype))
            types.append(_child(ltype))
        return names, types, ids

    def rows(self, ids, kept=None):
        """Every row, or what kept (a _Kept) holds of them."""
        kept = kept or _Kept()
        if kept.drop_rows:
            # Read in chunks of any type, each dropped as it comes.
            duckdb_chunks.drain(self.raw)
            return []
        rows = []
        if duckdb_chunks.readable(ids):
            wanted = kept.wants if kept.held else None
            for chunk in duckdb_chunks.fetch_rows(self.raw, ids, wanted=wanted):
                if kept.take(chunk, rows):
                    break
        else:
            lib = capi.lib()
            ref = self.ref()
            for row in range(lib.duckdb_row_count(ref)):
                if kept.take([[_cell(lib, ref, col, row, tid) for col, tid in enumerate(ids)]], rows):
                    break
        kept.check()
        return rows


# The application's text for a reply it does not read: a select whose rows
# passed its held-text bound answers it too.
TOO_LARGE = "the query's reply is too large to read"


class _Kept:
    """What a read holds of a result's rows, as one of: all of them; with
    max_text_bytes, those up to the first whose cells' text would take them
    past that many bytes, the read stopping there; with held_text_bytes,
    all of them while their text stays within that many bytes, and past it
    none, the rest read to their end and dropped, and the query fails with
    TOO_LARGE; with drop_rows, none, all read to their end. A read that
    stops leaves a streaming result's later rows uncomputed; the others run
    the statement to its end, so a data-changing one takes its whole effect
    however large its rows."""

    def __init__(self, max_text_bytes=None, held_text_bytes=None, drop_rows=False):
        self.left = max_text_bytes if held_text_bytes is None else held_text_bytes
        self.stops = max_text_bytes is not None and held_text_bytes is None
        self.held = held_text_bytes is not None
        self.drop_rows = drop_rows
        self.past = False

    def bounded(self):
        """Whether the rows are not all held: a streaming result, read chunk
        by chunk, then serves, so that DuckDB does not hold them either."""
        return self.left is not None or self.drop_rows

    def wants(self, text_bytes):
        """Whether rows whose cells hold text_bytes of text, and maybe
        more, are still to be read into values: past the held bound they
        are not."""
        if self.held and text_bytes > self.left:
            self.past = True
        return not self.past

    def take(self, rows, into):
        """Appends what is held of rows (None: none of them) to into; True
        once the read stops."""
        if self.past:
            into.clear()
            return False
        if self.left is None:
            into.extend(rows)
            return False
        for row in rows:
            size = sum(_text_size(cell) for cell in row)
            if size > self.left:
                if self.stops:
                    return True
                self.past = True
                into.clear()
                return False
            self.left -= size
            into.append(row)
        return False

    def check(self):
        if self.past:
            raise WorkerError(TOO_LARGE)


def _text_size(cell):
    if cell is None:
        return 0
    if isinstance(cell, str):
        return len(cell.encode("utf-8"))
    return len(_json_text(cell))


class _Statements:
    """The statements of one query text, prepared one at a time."""

    def __init__(self, conn, query):
        self.lib = capi.lib()
        self.conn = conn
        self.query = query
        self.handle = ctypes.c_void_p()
        self._extract()

    def _extract(self):
        self.count = self.lib.duckdb_extract_statements(self.conn, self.query.encode("utf-8"),
                                                        ctypes.byref(self.handle))
        if self.count == 0:
            error = self.lib.duckdb_extract_statements_error(self.handle)
            if error:
                message = error.decode("utf-8", "replace")
                self.close()
                raise WorkerError(message)

    def prepare(self, index):
        tried = []

        def once():
            # Preparing consumes the extracted statement: a second attempt
            # (after notebook frames were added) needs a fresh extraction.
            if tried:
                self.close()
                self._extract()
            tried.append(index)
            return self._prepare(index)

        return frames.binding(once)

    def _prepare(self, index):
        stmt = ctypes.c_void_p()
        state = self.lib.duckdb_prepare_extracted_statement(self.conn, self.handle, index, ctypes.byref(stmt))
        if state != capi.DuckDBSuccess:
            message = (self.lib.duckdb_prepare_error(stmt) or b"Could not prepare statement").decode("utf-8", "replace")
            self.lib.duckdb_destroy_prepare(ctypes.byref(stmt))
            raise WorkerError(message)
        return stmt

    def close(self):
        self.lib.duckdb_destroy_extracted(ctypes.byref(self.handle))


def _prepare_text(conn, text):
    return frames.binding(lambda: _prepare_text_once(conn, text))


def _prepare_text_once(conn, text):
    lib = capi.lib()
    stmt = ctypes.c_void_p()
    if lib.duckdb_prepare(conn, text.encode("utf-8"), ctypes.byref(stmt)) != capi.DuckDBSuccess:
        message = (lib.duckdb_prepare_error(stmt) or b"Could not prepare statement").decode("utf-8", "replace")
        lib.duckdb_destroy_prepare(ctypes.byref(stmt))
        raise WorkerError(message)
    return stmt


def _bind(stmt, bind_values):
    lib = capi.lib()
    for index, value in enumerate(bind_values, start=1):
        if value is None:
            state = lib.duckdb_bind_null(stmt, index)
        else:
            data = str(value).encode("utf-8")
            state = lib.duckdb_bind_varchar_length(stmt, index, data, len(data))
        if state != capi.DuckDBSuccess:
            raise WorkerError("Could not bind parameter %d" % index)


def _execute(stmt, keep, streaming=False):
    """Runs a prepared statement; gives its _Result when keep, else None. A
    streaming result computes its rows as they are fetched (through
    duckdb_chunks only), so a read that stops early leaves the rest unread."""
    lib = capi.lib()
    result = _Result()
    run = lib.duckdb_execute_prepared_streaming if streaming else lib.duckdb_execute_prepared
    if run(stmt, result.ref()) != capi.DuckDBSuccess:
        message = (lib.duckdb_result_error(result.ref()) or b"Query failed").decode("utf-8", "replace")
        result.close()
        raise WorkerError(message)
    if keep:
        return result
    result.close()
    return None


def _destroy_prepare(stmt):
    capi.lib().duckdb_destroy_prepare(ctypes.byref(stmt))


def _has_comment(query):
    return "--" in query or "/*" in query


def _cut_trailing(query):
    """A text without comments without the white space and semicolons after
    its last statement: that statement's own last token cannot end in either
    (a string or a quoted name ends in its quote), so no parsing is needed,
    which takes the SQL parser milliseconds."""
    end = len(query)
    while end and (query[end - 1].isspace() or query[end - 1] == ";"):
        end -= 1
    return query[:end]


def _one_statement(query):
    """The text of a query that is one statement as it stands (no comment,
    no semicolon but trailing ones, which are cut), else None."""
    if _has_comment(query):
        return None
    body = _cut_trailing(query)
    return body if body and ";" not in body else None


def _last_statement_text(query, count):
    """The text of the last statement, without trailing semicolons and comments."""
    if count == 1 and not _has_comment(query):
        return _cut_trailing(query)
    # The parser is imported at its first use: a one-statement query without
    # comments, as nearly every query is, never needs it.
    import sqlparse
    from sqlparse import tokens as T

    parts = [query] if count == 1 else sqlparse.split(query)
    if len(parts) != count:
        return None
    tokens = list(sqlparse.parse(parts[-1])[0].flatten())
    while tokens and (tokens[-1].is_whitespace or tokens[-1].ttype in T.Comment or tokens[-1].value == ";"):
        tokens.pop()
    return "".join(token.value for token in tokens)


_INVALID_TYPE = 0


def _read_as_text(tid):
    """Whether a select's column is read through its text form, so that every
    column of the result goes through the chunk reader: the value accessors
    end a text at its first NUL, and give NULL for nested types, time zones,
    other timestamp units, UUID, BIT and BIGNUM. Where they do read a type
    (dates, times, intervals, decimals, 128-bit integers, blobs) their text
    is its cast to VARCHAR. Only a result that no select can wrap (PRAGMA,
    EXPLAIN ...) is read through them."""
    return not duckdb_chunks.readable([tid])


def _prepared_columns(stmt):
    lib = capi.lib()
    names, types, ids = [], [], []
    for col in range(lib.duckdb_prepared_statement_column_count(stmt)):
        names.append((lib.duckdb_prepared_statement_column_name(stmt, col) or b"").decode("utf-8", "replace"))
        ltype = lib.duckdb_prepared_statement_column_logical_type(stmt, col)
        ids.append(lib.duckdb_get_type_id(ltype))
        types.append(_child(ltype))
    return names, types, ids


def _positional(body, count, select_list=None):
    aliases = ",".join('"%d"' % i for i in range(count))
    # The line feeds keep a trailing line comment of the query from
    # swallowing the closing bracket.
    return "SELECT %s FROM (\n%s\n) AS _veltrane_result(%s)" % (select_list or "*", body, aliases)


# Where DuckDB's error text shows the place in the query it failed at.
_ERROR_LINE = re.compile(r"(\n\nLINE )(\d+)(: )")


@contextlib.contextmanager
def _errors_as_in_body():
    """Errors of a run of a select wrapped as a subquery on lines of its own
    (_positional, _json_rows) as the select's own run gives them: the
    wrapper's first line moves the line DuckDB names by one."""
    try:
        yield
    except WorkerError as exc:
        match = _ERROR_LINE.search(exc.message)
        if match is None or int(match.group(2)) < 2:
            raise
        message = "%s%s%d%s" % (exc.message[:match.start()], match.group(1), int(match.group(2)) - 1,
                                exc.message[match.start(3):])
        raise WorkerError(message) from exc


def _run_text(conn, text, bind_values, keep, streaming=False):
    stmt = _prepare_text(conn, text)
    try:
        _bind(stmt, bind_values)
        return _execute(stmt, keep, streaming)
    finally:
        _destroy_prepare(stmt)


def _materialise(result, kept=None):
    try:
        names, types, ids = result.columns()
        return names, types, result.rows(ids, kept)
    finally:
        result.close()


def _run_leading(statements):
    for index in range(statements.count - 1):
        stmt = statements.prepare(index)
        try:
            _execute(stmt, keep=False)
        finally:
            _destroy_prepare(stmt)


def _unresolved(ids):
    """True for a statement whose columns depend on its parameters' types:
    before binding, DuckDB describes it as one column of the invalid type."""
    return _INVALID_TYPE in ids


def _probed_columns(conn, body, bind_values):
    """The columns of a select as it runs with bind_values, read without rows."""
    return _materialise(_run_text(conn, "SELECT * FROM (\n%s\n) AS _veltrane_probe LIMIT 0" % body,
                                  bind_values, keep=True))[:2]


# Type ids whose values DuckDB's JSON spells as the reply spells the chunk
# reader's values (the types' plain names only: an alias such as JSON is not
# spelled as a text).
_JSON_SPELLED = {1, 2, 3, 4, 5, 6, 7, 8, 9, 17}


def _spelled_as_json(ids, types):
    return bool(ids) and all(tid in _JSON_SPELLED and _SIMPLE_TYPES[tid] == type_text
                             for tid, type_text in zip(ids, types))


# The subquery's star tells a column from an equal name before it (in any
# letter case) by appending "_1", "_2" ...
_NUMBERED = re.compile(r"(.*)_\d+$", re.S)


def _maybe_renamed(names):
    taken = {name.lower() for name in names}
    return any(match is not None and match.group(1).lower() in taken for match in map(_NUMBERED.match, names))


# Errors DuckDB raises before a statement runs: a wrapped select that fails
# so is read on the cell road, which tells the select's own error (parser,
# binder, catalog, planner, optimizer, not implemented, parameter errors,
# missing extensions). Any other failure came from running it, as the select
# itself would have.
_BEFORE_RUNNING = {11, 13, 14, 15, 22, 24, 26, 35, 36, 39, 40}


def _query_text_once(conn, text):
    lib = capi.lib()
    result = _Result()
    if lib.duckdb_query(conn, text.encode("utf-8"), result.ref()) == capi.DuckDBSuccess:
        return result
    message = (lib.duckdb_result_error(result.ref()) or b"Query failed").decode("utf-8", "replace")
    kind = lib.duckdb_result_error_type(result.ref())
    result.close()
    error = WorkerError(message)
    error.before_running = kind in _BEFORE_RUNNING
    raise error


def _json_rows(conn, body, bind_values):
    """(columns, column_types, rows) of the select body: for columns that
    DuckDB spells in JSON as the reply would, the rows as one JsonText; for
    other columns the chunk reader reads, the rows read from the same run;
    None for any other query. DuckDB spells each cell in its C++ code instead
    of the chunk reader making a Python value of it for json.dumps to spell
    again, which was most of the worker's time for a 1,000-row page. A
    select of a Parquet file without bind values (a page of a kept result)
    is prepared and run in one step: a prepared statement over a file is
    bound again when it runs, so preparing it apart parsed and bound it
    (the file's footer read) twice. Others are prepared first, which costs
    them nothing and never runs a select whose columns the cell road must
    read after all."""
    # Each row's text ends in its comma, so that the rows are one text as
    # they come (duckdb_chunks.concatenated_texts).
    text = "SELECT CAST(json_array(*COLUMNS(*)) AS VARCHAR) || ',', * FROM (\n%s\n) AS _veltrane_result" % body
    if bind_values or "read_parquet(" not in body.lower():
        result = _json_rows_prepared(conn, text, bind_values)
    else:
        try:
            with _errors_as_in_body():
                result = frames.binding(lambda: _query_text_once(conn, text))
        except Cancelled:
            raise
        except WorkerError as exc:
            if getattr(exc.__cause__ or exc, "before_running", False):
                return None
            raise
    if result is None:
        return None
    try:
        names, types, ids = (part[1:] for part in result.columns())
        if _maybe_renamed(names):
            return None
        if _spelled_as_json(ids, types):
            return names, types, JsonText("[" + duckdb_chunks.concatenated_texts(result.raw)[:-1] + "]")
        if not duckdb_chunks.readable(ids):
            return None
        rows = []
        for chunk in duckdb_chunks.fetch_rows(result.raw, ids, first=1):
            rows.extend(chunk)
        return names, types, rows
    finally:
        result.close()


def _json_rows_prepared(conn, text, bind_values):
    """The wrapped select's run, or None when it cannot be prepared or the
    cell road must read its columns."""
    try:
        stmt = _prepare_text(conn, text)
    except Cancelled:
        raise
    except WorkerError:
        return None
    try:
        names, types, ids = (part[1:] for part in _prepared_columns(stmt))
        # A statement typed by its bound values shows no columns before binding.
        if not ids or _maybe_renamed(names) or not (_spelled_as_json(ids, types) or duckdb_chunks.readable(ids)):
            return None
        _bind(stmt, bind_values)
        with _errors_as_in_body():
            return _execute(stmt, keep=True)
    finally:
        _destroy_prepare(stmt)


def _refuse_special_target(path, what):
    """A result path that exists and is not a regular file (a FIFO, a
    device, a socket) is refused before the query runs; every file a
    statement itself names is refused by the guard (duckdb_capi)."""
    try:
        mode = os.stat(os.path.expanduser(path)).st_mode
    except (OSError, ValueError):
        return
    if not stat.S_ISREG(mode):
        raise WorkerError("Cannot write %s to %s: it exists and is not a regular file" % (what, path))


def _said_why_refused(message):
    """The error of a statement that the guard stopped at a special file, in
    words that say so; None for any other failure. DuckDB's own text names
    the file it could not open and the guard's reason."""
    reason = os.strerror(errno.EPERM)
    path = next((p for p in capi.refused_paths() if 'Cannot open file "%s": %s' % (p, reason) in message), None)
    if path is None:
        return None
    return WorkerError("Cannot open %s: it is not a regular file or a folder (a FIFO, a device or a socket), "
                       "which DuckDB could wait on beyond any cancel; it was not opened" % path)


def run_query(conn, query, bind_values, max_text_bytes=None, rows_as_json=False, held_text_bytes=None,
              drop_rows=False):
    """All statements of query in order; bind values go to the last one.
    Gives (columns, column_types, rows) of the last statement: its rows as
    _Kept holds them for max_text_bytes, held_text_bytes and drop_rows (all
    of them without any); where the column types allow, a bounded read
    takes them from a streaming result. With rows_as_json (and all rows
    held), the rows of a one-statement select without comments whose
    columns DuckDB spells in JSON as the reply would come as one JsonText of
    the same value."""
    kept = _Kept(max_text_bytes, held_text_bytes, drop_rows)
    body = _one_statement(query) if rows_as_json and not kept.bounded() else None
    if body is not None:
        found = _json_rows(conn, body, bind_values)
        if found is not None:
            return found
    statements = _Statements(conn, query)
    try:
        if statements.count == 0:
            return [], [], []
        _run_leading(statements)
        lib = capi.lib()
        stmt = statements.prepare(statements.count - 1)
        result = None
        try:
            names, types, ids = _prepared_columns(stmt)
            if _unresolved(ids):
                # Only the executed result has the real columns.
                _bind(stmt, bind_values)
                result = _execute(stmt, keep=True)
                names, types, ids = result.columns()
            # Dropped rows are read as chunks of any type.
            as_text = not drop_rows and lib.duckdb_prepared_statement_type(stmt) == capi.STATEMENT_TYPE_SELECT and any(
                _read_as_text(tid) for tid in ids)
            body = _last_statement_text(query, statements.count) if as_text else None
            if body is None:
                if result is None:
                    _bind(stmt, bind_values)
                    result = _execute(stmt, keep=True, streaming=kept.bounded() and (
                        drop_rows or duckdb_chunks.readable(ids)))
                names, types, rows = _materialise(result, kept)
                result = None
                return names, types, rows
        finally:
            if result is not None:
                result.close()
            _destroy_prepare(stmt)
        # The chunk reader takes every column of this one.
        select_list = ",".join(
            ('CAST("%d" AS VARCHAR)' if _read_as_text(tid) else '"%d"') % i for i, tid in enumerate(ids))
        with _errors_as_in_body():
            result = _run_text(conn, _positional(body, len(ids), select_list), bind_values, keep=True,
                               streaming=kept.bounded())
            _, _, rows = _materialise(result, kept)
        return names, types, rows
    finally:
        statements.close()


def _copy_rows(conn, rows, outfile):
    """Writes rows that only a plain run can produce (PRAGMA, EXPLAIN ...) as
    text columns through a temporary table."""
    count = len(rows[0]) if rows else 0
    table = "_veltrane_rows_%d" % threading.get_ident()
    columns = ", ".join('"%d" VARCHAR' % i for i in range(count))
    _run_text(conn, "CREATE OR REPLACE TEMP TABLE %s (%s)" % (table, columns), [], keep=False)
    try:
        insert = _prepare_text(conn, "INSERT INTO %s VALUES (%s)" % (table, ", ".join("?" * count)))
        try:
            for row in rows:
                _bind(insert, [None if v is None else (v if isinstance(v, str) else _json_text(v)) for v in row])
                _execute(insert, keep=False)
        finally:
            _destroy_prepare(insert)
        _run_text(conn, "COPY %s TO %s (FORMAT parquet)" % (table, _sql_string(outfile)), [], keep=False)
    finally:
        _run_text(conn, "DROP TABLE IF EXISTS %s" % table, [], keep=False)


def _json_text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


# Parquet has no 128-bit integer: DuckDB would write these columns as
# doubles and lose digits. The file keeps their text; type_casts reads it back.
_TEXT_IN_FILE = {"HUGEINT", "UHUGEINT"}


def _file_select_list(types):
    return ",".join(
        ('CAST("%d" AS VARCHAR) AS "%d"' % (i, i)) if (t or "").upper() in _TEXT_IN_FILE else '"%d"' % i
        for i, t in enumerate(types))


def query_to_file(conn, query, bind_values, outfile, is_cancelled=lambda: False):
    """Writes the last statement's whole result as Parquet at outfile, its
    columns named by position ("0", "1", ...). Gives the original column names
    and types, or None when the last statement yields no rows to keep. A
    failed or interrupted write leaves no file: DuckDB keeps what it wrote
    so far, which has no footer and reads as corrupt. A target that exists
    and is not a regular file (a device, a FIFO) is refused and kept."""
    _refuse_special_target(outfile, "the result")
    try:
        written = _write_file(conn, query, bind_values, outfile)
        # A cancel that came as the COPY ended did not stop it; the
        # application has already given the file up, and nothing else would
        # take it away.
        if is_cancelled():
            raise cancelled()
        return written
    except BaseException:
        try:
            if stat.S_ISREG(os.lstat(outfile).st_mode):
                os.remove(outfile)
        except OSError:
            pass
        raise


def _write_file(conn, query, bind_values, outfile):
    statements = _Statements(conn, query)
    try:
        if statements.count == 0:
            return None
        _run_leading(statements)
        lib = capi.lib()
        stmt = statements.prepare(statements.count - 1)
        try:
            names, types, ids = _prepared_columns(stmt)
            is_select = lib.duckdb_prepared_statement_type(stmt) == capi.STATEMENT_TYPE_SELECT
            body = _last_statement_text(query, statements.count) if is_select and names else None
            if body is not None and _unresolved(ids):
                names, types = _probed_columns(conn, body, bind_values)
            copy = None
            if body is not None:
                try:
                    copy = _prepare_text(conn, "COPY (%s) TO %s (FORMAT parquet)" % (
                        _positional(body, len(names), _file_select_list(types)), _sql_string(outfile)))
                except WorkerError:
                    copy = None
            if copy is None:
                _bind(stmt, bind_values)
                result = _execute(stmt, keep=True)
                if capi.lib().duckdb_result_return_type(result.raw) != capi.RESULT_TYPE_QUERY_RESULT:
                    result.close()
                    return None
                names, _, rows = _materialise(result)
                if not names:
                    return None
                _copy_rows(conn, rows, outfile)
                return {"columns": names, "column_types": ["VARCHAR"] * len(names)}
        finally:
            _destroy_prepare(stmt)
        try:
            _bind(copy, bind_values)
            with _errors_as_in_body():
                _execute(copy, keep=False)
        finally:
            _destroy_prepare(copy)
        return {"columns": names, "column_types": types}
    finally:
        statements.close()


def type_casts(columns):
    """One select expression per cached column, in order."""
    formatted = []
    for column in columns:
        mapped, type_text = column.get("mapped_name"), column.get("type")
        if not isinstance(mapped, str) or not isinstance(type_text, str):
            raise WorkerError("Invalid column: mapped_name and type must be strings")
        # The name goes into SQL: only a quoted identifier is accepted.
        if not _QUOTED_IDENT.match(mapped):
            raise WorkerError("Invalid column name: %s" % mapped)
        if type_text.strip().upper() in _PLAIN_CAST_TYPES:
            formatted.append(mapped)
        elif type_text.strip().upper() in _TEXT_IN_FILE:
            formatted.append("CAST(%s AS %s)" % (mapped, type_text.strip().upper()))
        else:
            formatted.append("CAST(%s AS VARCHAR)" % mapped)
    return formatted


class _Database:
    def __init__(self, path, threads=None):
        self.handle = ctypes.c_void_p()
        self.users = 0
        target = path.encode("utf-8") if path is not None else None
        if threads is None:
            opened = capi.lib().duckdb_open(target, ctypes.byref(self.handle)) == capi.DuckDBSuccess
            reason = None
        else:
            opened, reason = _open_with_threads(target, self.handle, threads)
        if not opened:
            detail = ": " + reason if reason else ""
            raise WorkerError("Could not open DuckDB database: %s%s" % (path or ":memory:", detail))
        frames.watch(self.handle)

    def close(self):
        capi.lib().duckdb_close(ctypes.byref(self.handle))


def _open_with_threads(target, handle, threads):
    """(opened, error text) of a database opened with its thread count set:
    set later, the threads started for every core are started for nothing,
    and stopping them costs as much again."""
    lib = capi.lib()
    config = ctypes.c_void_p()
    if lib.duckdb_create_config(ctypes.byref(config)) != capi.DuckDBSuccess:
        return False, "could not create its configuration"
    try:
        if lib.duckdb_set_config(config, b"threads", str(threads).encode("ascii")) != capi.DuckDBSuccess:
            return False, "invalid thread count %d" % threads
        error = ctypes.c_void_p()
        opened = lib.duckdb_open_ext(target, ctypes.byref(handle), config, ctypes.byref(error)) == capi.DuckDBSuccess
        reason = capi.take_string(error.value) if error.value else None
        return opened, reason
    finally:
        lib.duckdb_destroy_config(ctypes.byref(config))


# Seconds after its interrupt by which a statement that has not stopped is
# taken not to stop; the application waits as long for a cancelled one.
_UNSTOPPED_AFTER = 5.0
STILL_RUNNING = ("The connection is still running a statement that was cancelled and did not stop: it answers "
                 "nothing else until that statement ends")


class _Client:
    def __init__(self, db_key, conn, side_by_side=False):
        self.db_key = db_key
        self.conn = conn
        self.lock = threading.Lock()
        self.running = None
        self.side_by_side = side_by_side
        # A side-by-side client's further connections, each a _Client.
        self.spares = []

    def members(self):
        return [self] + self.spares


class DuckdbClients:
    def __init__(self):
        self._mutex = threading.Lock()
        self._databases = {}
        self._clients = {}
        self._waiting = set()
        self._cancelled = set()
        # When each running request was interrupted: one that outlives it
        # by _UNSTOPPED_AFTER did not stop (DuckDB waiting in the system),
        # and its client answers nothing else until it ends.
        self._interrupted_at = {}

    def connect(self, conn_id, client_id, in_memory, db_path, threads=None, side_by_side=False):
        """Connects the pair to its database, opened first when no other pair
        uses it: with `threads` threads when given, else DuckDB's default."""
        if in_memory or db_path is None:
            db_key = ("memory", conn_id)
            path = None
        else:
            path = os.path.realpath(db_path)
            db_key = ("file", path)
        self.disconnect(conn_id, client_id)
        with self._mutex:
            database = self._databases.get(db_key)
            if database is None:
                database = _Database(path, threads)
                self._databases[db_key] = database
            try:
                conn = self._open_connection(database)
            except WorkerError:
                if database.users == 0:
                    database.close()
                    del self._databases[db_key]
                raise
            self._clients[(conn_id, client_id)] = _Client(db_key, conn, side_by_side)

    @staticmethod
    def _open_connection(database):
        conn = ctypes.c_void_p()
        if capi.lib().duckdb_connect(database.handle, ctypes.byref(conn)) != capi.DuckDBSuccess:
            raise WorkerError("Could not connect to DuckDB database")
        database.users += 1
        return conn

    def disconnect(self, conn_id, client_id):
        with self._mutex:
            client = self._clients.pop((conn_id, client_id), None)
            if client is None:
                return
            members = client.members()
            for member in members:
                if member.running is not None:
                    capi.lib().duckdb_interrupt(member.conn)
        for member in members:
            with member.lock:
                capi.lib().duckdb_disconnect(ctypes.byref(member.conn))
        with self._mutex:
            database = self._databases.get(client.db_key)
            if database is not None:
                database.users -= len(members)
                if database.users == 0:
                    database.close()
                    del self._databases[client.db_key]

    def expect(self, request_id):
        """Marks a request as coming, so that a cancel that overtakes it is kept."""
        with self._mutex:
            self._waiting.add(request_id)

    def done(self, request_id):
        with self._mutex:
            self._waiting.discard(request_id)
            self._cancelled.discard(request_id)
            self._interrupted_at.pop(request_id, None)

    def cancel(self, request_id):
        with self._mutex:
            for client in (m for c in self._clients.values() for m in c.members()):
                if client.running == request_id:
                    # Kept as well: work between statements (copying a
                    # notebook's frames in) looks at it, an interrupt only
                    # reaches a statement that runs.
                    self._cancelled.add(request_id)
                    self._interrupted_at.setdefault(request_id, time.monotonic())
                    capi.lib().duckdb_interrupt(client.conn)
                    return
            if request_id in self._waiting:
                self._cancelled.add(request_id)

    def is_cancelled(self, request_id):
        with self._mutex:
            return request_id in self._cancelled

    def run(self, request_id, conn_id, client_id, work):
        with self._mutex:
            client = self._clients.get((conn_id, client_id))
        if client is None:
            raise WorkerError("client not found")
        pair = client
        if pair.side_by_side:
            client = self._free_member((conn_id, client_id), pair)
        else:
            self._lock_client(request_id, client)
        try:
            with self._mutex:
                if request_id in self._cancelled:
                    raise cancelled()
                if self._clients.get((conn_id, client_id)) is not pair:
                    raise WorkerError("client not found")
                client.running = request_id
            try:
                return work(client.conn)
            except WorkerError as exc:
                refused = _said_why_refused(exc.message)
                if refused is None:
                    raise
                raise refused from exc
            finally:
                with self._mutex:
                    client.running = None
        finally:
            client.lock.release()

    def _free_member(self, key, pair):
        """A connection of a side-by-side pair that runs nothing, locked; a
        new one on its database when every one is busy."""
        with self._mutex:
            members = pair.members()
        for member in members:
            if member.lock.acquire(blocking=False):
                return member
        with self._mutex:
            database = self._databases.get(pair.db_key)
            if database is None or self._clients.get(key) is not pair:
                raise WorkerError("client not found")
            member = _Client(pair.db_key, self._open_connection(database))
            member.lock.acquire()
            pair.spares.append(member)
        return member

    def _lock_client(self, request_id, client):
        """Waits for the client while its statement runs; one that was
        interrupted and did not stop is said so rather than waited for, and
        a request cancelled meanwhile ends without it."""
        while not client.lock.acquire(timeout=0.25):
            with self._mutex:
                if request_id in self._cancelled:
                    raise cancelled()
                since = self._interrupted_at.get(client.running)
            if since is not None and time.monotonic() - since >= _UNSTOPPED_AFTER:
                raise WorkerError(STILL_RUNNING)
