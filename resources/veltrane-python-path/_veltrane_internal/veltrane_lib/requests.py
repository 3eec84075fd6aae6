"""Answers one worker request: the application's kinds (DuckDB, type casts,
kernel start) and the front end's notebook kinds. A handler gives the "Ok"
value or raises; the caller turns an exception into the error record.
"""

import threading

from . import duckdb_clients, formatting, frames, kernels, notebook_state, packages, templates
from .errors import WorkerError

CLIENTS = duckdb_clients.DuckdbClients()
NOTEBOOKS = notebook_state.NotebookState()


class Request:
    def __init__(self, request_id, data, globals_=None):
        self.id = request_id
        self.data = data
        self.globals_ = globals_

    def field(self, name, kind=str, optional=False):
        value = self.data.get(name)
        if value is None and optional:
            return None
        if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
            raise WorkerError("Invalid request: %s must be %s" % (name, _KIND_NAMES.get(kind, kind.__name__)))
        return value

    def sql(self, name="query"):
        """SQL text to run: refused when it holds a NUL character, at which
        DuckDB's C interface would end it and run what came before."""
        text = self.field(name)
        at = text.find("\0")
        if at >= 0:
            raise WorkerError("The SQL text holds a NUL character (at byte %d), which no engine can run: it was "
                              "not sent" % len(text[:at].encode("utf-8", "surrogatepass")))
        return text

    def bind_values(self, name="bind_values"):
        values = self.data.get(name) or []
        if not isinstance(values, list) or not all(v is None or isinstance(v, str) for v in values):
            raise WorkerError("Invalid request: %s must be a list of strings or null" % name)
        return values


_KIND_NAMES = {str: "a string", bool: "a boolean", list: "a list", dict: "an object", int: "an integer"}


def _client_key(req):
    return req.field("conn_id"), req.field("client_id", optional=True)


def _connect(req):
    conn_id, client_id = _client_key(req)
    CLIENTS.connect(conn_id, client_id, req.field("in_memory", bool), req.field("db_path", optional=True),
                    req.field("threads", int, optional=True), req.data.get("side_by_side") is True)
    return {"type": "ConnectSuccess"}


def _visible_globals(req):
    """The notebook's globals, when the request runs in a kernel and asks for them."""
    return req.globals_ if req.data.get("include_globals") is True else None


def _with_frames(req, run):
    """run(conn) on the request's client, seeing the notebook's data frames when asked."""
    conn_id, client_id = _client_key(req)
    globals_ = _visible_globals(req)

    def work(conn):
        with frames.visible(conn, globals_, lambda: CLIENTS.is_cancelled(req.id)):
            return run(conn)

    return CLIENTS.run(req.id, conn_id, client_id, work)


def _query_return(req):
    query, binds = req.sql(), req.bind_values()
    max_text_bytes = req.field("max_text_bytes", int, optional=True)
    held_text_bytes = req.field("held_text_bytes", int, optional=True)
    drop_rows = req.field("drop_rows", bool, optional=True) is True
    columns, types, rows = _with_frames(
        req, lambda conn: duckdb_clients.run_query(conn, query, binds, max_text_bytes, rows_as_json=True,
                                                   held_text_bytes=held_text_bytes, drop_rows=drop_rows))
    return {"type": "QueryReturn", "data": {"rows": rows, "columns": columns, "column_types": types}}


def _query_to_file(req):
    query, binds, outfile = req.sql(), req.bind_values(), req.field("outfile")
    data = _with_frames(req, lambda conn: duckdb_clients.query_to_file(
        conn, query, binds, outfile, lambda: CLIENTS.is_cancelled(req.id)))
    return {"type": "QueryToFile", "data": data}


def _disconnect(req):
    CLIENTS.disconnect(*_client_key(req))
    return {"type": "DisconnectSuccess"}


def _cancel(req):
    CLIENTS.cancel(req.field("request_to_cancel_id"))
    return {"type": "CancelTaskResponse"}


def _type_casts(req):
    columns = req.field("columns", list)
    if not all(isinstance(c, dict) for c in columns):
        raise WorkerError("Invalid request: columns must be objects")
    return {"type": "GetQueryCacheTypeCasts", "formatted_columns": duckdb_clients.type_casts(columns)}


def _start_kernel(req):
    return {"type": "StartKernel", "config": kernels.start_kernel(req.field("python_interpreter_path"))}


def _context(req):
    return NOTEBOOKS.context(req.field("notebook_session_id"), _visible_globals(req))


def _compile_normal(req):
    return {"type": "CompileNormalJinjaTemplate",
            "rendered_template": templates.render_plain(req.field("template"), _context(req))}


def _sql_params(req):
    return {"type": "GetSqlJinjaSqlTemplateParams",
            "params": templates.sql_params(req.field("template"), _context(req))}


def _compile_sql(req):
    query = templates.compile_sql(
        req.field("template"), _context(req), req.data.get("param_style") or "raw",
        req.data.get("escaped_identifiers"), req.data.get("escaped_bind_params"))
    return {"type": "CompileSqlJinjaTemplate", "query": query}


def _query_result_frame(req):
    """The named result as a data frame, read through the session database."""
    import pandas

    query = req.sql("retrieve_result_query")
    binds = req.bind_values("retrieve_result_bind_values")
    columns, _, rows = CLIENTS.run(req.id, req.field("conn_id"), None,
                                   lambda conn: duckdb_clients.run_query(conn, query, binds))
    return pandas.DataFrame(rows, columns=columns)


def _create_query_result(req):
    session, name = req.field("notebook_session_id"), req.field("query_result_name")
    replace = req.field("query_result_name_to_replace", optional=True)
    record = {
        "query_result_name": name,
        "query_result_operation_id": req.field("query_result_operation_id"),
        "retrieve_result_query": req.field("retrieve_result_query"),
        "retrieve_result_bind_values": req.data.get("retrieve_result_bind_values"),
    }
    NOTEBOOKS.set_variable(session, name, _query_result_frame(req), req.globals_, replace)
    NOTEBOOKS.set_query_result(session, name, record, replace)
    return None


def _set_none_query_result(req):
    session, name = req.field("notebook_session_id"), req.field("query_result_name")
    NOTEBOOKS.set_variable(session, name, None, req.globals_)
    NOTEBOOKS.set_query_result(session, name, None)
    return None


def _create_input(req):
    NOTEBOOKS.set_variable(req.field("notebook_session_id"), req.field("input_name"),
                           notebook_state.input_value(req.data.get("input_value")), req.globals_,
                           req.field("input_name_to_replace", optional=True))
    return None


def _set_environment(req):
    req.field("notebook_session_id")
    notebook_state.set_environment(req.field("variables", dict))
    return None


def _list_query_results(req):
    return {"type": "ListSessionQueryResults",
            "query_results": NOTEBOOKS.list_query_results(req.field("notebook_session_id"))}


def _clear_lite(req):
    NOTEBOOKS.clear(req.field("notebook_session_id"))
    return None


def _package_compat(req):
    return packages.is_compatible(req.field("version_1"), req.field("version_2"))


def _format_code(req):
    code = formatting.format_code(req.field("language"), req.field("code"), req.field("dialect", optional=True),
                                  lambda: CLIENTS.is_cancelled(req.id))
    return {"type": "FormatCode", "formatted_code": code}


HANDLERS = {
    "Connect": _connect,
    "QueryReturn": _query_return,
    "QueryToFile": _query_to_file,
    "DisconnectClient": _disconnect,
    "CancelTask": _cancel,
    "GetQueryCacheTypeCasts": _type_casts,
    "StartKernel": _start_kernel,
    "CompileNormalJinjaTemplate": _compile_normal,
    "GetSqlJinjaSqlTemplateParams": _sql_params,
    "CompileSqlJinjaTemplate": _compile_sql,
    "CreateQueryResultVariable": _create_query_result,
    "SetNoneQueryResultVariable": _set_none_query_result,
    "CreateDocumentInputVariable": _create_input,
    "SetEnvironmentVariables": _set_environment,
    "ListSessionQueryResults": _list_query_results,
    "ClearLiteRuntimeState": _clear_lite,
    "CheckPythonPackageVersionCompatibility": _package_compat,
    "FormatCode": _format_code,
}

# Requests that CancelTask may overtake while they wait for their client,
# and the formatting that it stops while it runs.
CANCELLABLE = {"QueryReturn", "QueryToFile", "CreateQueryResultVariable", "FormatCode"}


def kind_of(data):
    kind = data.get("type") if isinstance(data, dict) else None
    return kind if isinstance(kind, str) else None


def handle(req):
    kind = kind_of(req.data)
    handler = HANDLERS.get(kind)
    if handler is None:
        raise WorkerError("Unknown request type: %s" % (kind,))
    return handler(req)
