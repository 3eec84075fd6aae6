"""Unit tests of the Python worker library and program, run against the
bundle's copy (which has libduckdb.so beside it)."""

import ast
import datetime
import decimal
import json
import os
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

BUNDLE = os.environ["VELTRANE_BUNDLE_DIR"]
sys.path.insert(0, os.path.join(BUNDLE, "resources", "veltrane-python-path"))
WORKER = os.path.join(BUNDLE, "resources", "veltrane_python_bin", "main")

from _veltrane_internal import veltrane_lib  # noqa: E402
from _veltrane_internal.veltrane_lib import (  # noqa: E402
    duckdb_clients, formatting, notebook_state, packages, templates)
from _veltrane_internal.veltrane_lib.errors import WorkerError, error_record  # noqa: E402
from _veltrane_internal.veltrane_lib.json_text import JsonText  # noqa: E402


def formatter_children(parent):
    """Pids of the formatter processes below parent."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read()
        except (OSError, ValueError, IndexError):
            continue
        if ppid == parent and b"formatter_child" in cmdline:
            found.append(int(pid))
    return found


class ErrorRecords(unittest.TestCase):
    def test_an_unexpected_failure_carries_its_diagnostics_and_a_user_error_none(self):
        try:
            {}["missing"]
        except KeyError as exc:
            record = error_record(exc)
        self.assertTrue(record["is_unexpected"])
        self.assertEqual(record["message"], "KeyError: 'missing'")
        self.assertIn("KeyError: 'missing'", record["stacktrace"])
        self.assertIn('{}["missing"]', record["stacktrace"])
        self.assertEqual(record["python_version"], "%d.%d.%d" % sys.version_info[:3])
        self.assertTrue(record["platform"])
        self.assertEqual(error_record(WorkerError("bad")), {"message": "bad", "is_unexpected": False})


class Templates(unittest.TestCase):
    def test_bind_params_carry_their_logical_types(self):
        cases = [
            (True, "boolean", True),
            (7, "integer", 7),
            (2 ** 70, "hugeint", str(2 ** 70)),
            (1.5, "float", 1.5),
            (decimal.Decimal("2.25"), "float", 2.25),
            ("x'y", "text", "x'y"),
            (datetime.date(2024, 1, 2), "date", "2024-01-02"),
            (datetime.datetime(2024, 1, 2, 3, 4), "timestamp", "2024-01-02T03:04:00"),
            (datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc), "timestampTz", "2024-01-02T00:00:00+00:00"),
            (templates.Infinity("-infinity", "date"), "date", "-infinity"),
        ]
        for value, kind, shown in cases:
            with self.subTest(value=value):
                params = templates.sql_params("select {{ v }}", {"v": value})
                self.assertEqual(params, [{"type": "bind", "value_type": kind, "value": shown}])

    def test_identifiers_raw_text_null_and_in_lists(self):
        ctx = {"t": "my table", "xs": [1, "a"], "raw": "now()", "n": None}
        params = templates.sql_params(
            "select {{ raw | sqlsafe }}, {{ n }} from {{ t | identifier }} where x in {{ xs | inclause }}", ctx)
        self.assertEqual(params, [
            {"type": "ident", "value": "my table"},
            {"type": "bind", "value_type": "integer", "value": 1},
            {"type": "bind", "value_type": "text", "value": "a"},
        ])
        query = templates.compile_sql(
            "select {{ raw | sqlsafe }}, {{ n }} from {{ t | identifier }} where x in {{ xs | inclause }} and {{ b }}",
            dict(ctx, b=False), "raw",
            [{"original_value": "my table", "escaped_value": '"my table"'}],
            {"true": {"original_value": "True", "escaped_value": "TRUE", "before": "", "after": ""},
             "false": {"original_value": "False", "escaped_value": "FALSE", "before": "", "after": ""},
             "rest": [{"original_value": 1, "escaped_value": "1", "before": "CAST(", "after": " AS INTEGER)"},
                      {"original_value": "a", "escaped_value": "'a'", "before": "", "after": ""}]})
        self.assertEqual(query, "select now(), NULL from \"my table\" where x in (CAST(1 AS INTEGER), 'a') and FALSE")

    def test_placeholder_styles(self):
        for style, expected in [("qmark", "? ?"), ("format", "%s %s"), ("numeric", ":1 :2"),
                                ("numberedDollar", "$1 $2")]:
            with self.subTest(style=style):
                self.assertEqual(templates.compile_sql("{{ a }} {{ b }}", {"a": 1, "b": "x"}, style, [], {}), expected)

    def test_failures_are_user_errors(self):
        for template, ctx in [("{{ missing }}", {}), ("{% if %}", {}), ("{{ x.__class__.__mro__ }}", {"x": 1})]:
            with self.subTest(template=template), self.assertRaises(WorkerError):
                templates.render_plain(template, ctx)
        with self.assertRaisesRegex(WorkerError, "not escaped"):
            templates.compile_sql("{{ t | identifier }}", {"t": "x"}, "raw", [], {})
        with self.assertRaisesRegex(WorkerError, "Missing escaped value"):
            templates.compile_sql("{{ a }}", {"a": 1}, "raw", [], {"rest": []})

    def test_plain_render_keeps_text(self):
        self.assertEqual(templates.render_plain("a {{ x }} b\n", {"x": "'1'"}), "a '1' b\n")


class NotebookState(unittest.TestCase):
    def test_input_values(self):
        r = notebook_state.input_value({"type": "datetime_range", "start": "2024-01-01T00:00:00+02:00",
                                        "end": "infinity"})
        self.assertEqual(r.start, datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=2))))
        self.assertEqual(templates.bind_param(r.end), {"type": "bind", "value_type": "timestampTz", "value": "infinity"})
        d = notebook_state.input_value({"type": "date_range", "start": "-infinity", "end": "2024-03-04"})
        self.assertEqual(templates.bind_param(d.start)["value_type"], "date")
        self.assertEqual(d.end, datetime.date(2024, 3, 4))
        self.assertEqual(notebook_state.input_value({"type": "date", "value": "2024-05-06"}), datetime.date(2024, 5, 6))
        self.assertEqual(notebook_state.input_value(True), True)
        with self.assertRaises(WorkerError):
            notebook_state.input_value({"type": "date", "value": "yesterday"})

    def test_variables_rename_and_clear(self):
        state, globals_ = notebook_state.NotebookState(), {}
        state.set_variable("s", "a", 1, globals_)
        state.set_variable("s", "b", 2, globals_, replace="a")
        self.assertEqual(globals_, {"b": 2})
        self.assertEqual(state.context("s", None), {"b": 2})
        state.set_query_result("s", "q", {"query_result_name": "q"})
        state.set_query_result("s", "r", {"query_result_name": "r"}, replace="q")
        self.assertEqual(state.list_query_results("s"), [{"query_result_name": "r"}])
        state.clear("s")
        self.assertEqual(state.context("s", None), {})

    def test_environment_names_and_values_are_checked(self):
        notebook_state.set_environment({"VELTRANE_TEST_ENV": "v"})
        self.assertEqual(os.environ["VELTRANE_TEST_ENV"], "v")
        for bad, message in [
            ({"A=B": "x"}, "Invalid environment variable name: 'A=B'"),
            ({"": "x"}, "Invalid environment variable name: ''"),
            ({"A\0B": "x"}, "Invalid environment variable name: 'A\\x00B'"),
            ({"A": 1}, "variables must map names to strings"),
            ({"A": "x\0y"}, "Invalid value of environment variable 'A': it holds a NUL character"),
            ({"A": "\ud800"}, "Invalid environment variable 'A': it holds a lone surrogate, which is not valid Unicode"),
            ({"A\ud800": "x"}, "Invalid environment variable 'A\\ud800': it holds a lone surrogate, "
                               "which is not valid Unicode"),
        ]:
            with self.subTest(bad=bad), self.assertRaises(WorkerError) as ctx:
                notebook_state.set_environment(bad)
            self.assertEqual(ctx.exception.message, message)


class Formatting(unittest.TestCase):
    def test_formats_or_says_nothing_to_change(self):
        self.assertEqual(formatting.format_code("python", "x=1"), "x = 1\n")
        self.assertIn("SELECT", formatting.format_code("sql", "select a, b from t where x = 1", "duckdb"))
        for language, code in [("python", "x = 1\n"), ("sql", "SELECT 1")]:
            with self.subTest(language=language), self.assertRaises(WorkerError) as ctx:
                formatting.format_code(language, code)
            self.assertEqual(ctx.exception.message, "")
        with self.assertRaisesRegex(WorkerError, "Cannot format"):
            formatting.format_code("python", "def (:")
        with self.assertRaisesRegex(WorkerError, "Unknown language"):
            formatting.format_code("rust", "fn main() {}")

    def test_bad_or_oversized_code_is_refused_before_formatting(self):
        limit = formatting.MAX_CODE_BYTES
        cases = [
            ("sql", "select '\ud800'",
             "Cannot format the code: it holds a lone surrogate (\\ud800 at character 9), which is not valid Unicode."),
            ("python", "x = '\udfff'", "Cannot format the code: it holds a lone surrogate (\\udfff at character 6), "
                                         "which is not valid Unicode."),
            ("sql", "select '" + "x" * limit + "'", "The code is too large to format."),
            # Under the limit in characters, over it in UTF-8.
            ("sql", "select '" + "\u00e9" * (limit // 2) + "'", "The code is too large to format."),
        ]
        for language, code, message in cases:
            with self.subTest(code=code[:20]), self.assertRaises(WorkerError) as ctx:
                formatting.format_code(language, code)
            self.assertEqual(ctx.exception.message, message)

    def test_code_just_under_the_limit_is_formatted(self):
        code = "select '" + "x" * (formatting.MAX_CODE_BYTES - 20) + "' as a, b"
        self.assertTrue(formatting.format_code("sql", code).startswith("SELECT 'xxx"))

    def test_a_formatting_that_runs_too_long_or_is_cancelled_is_stopped(self):
        # sqlparse's grouping of a long select list is quadratic: minutes for this.
        code = "select " + ", ".join("col_%d" % i for i in range(10000)) + " from t"
        with self.assertRaisesRegex(WorkerError, "^Formatting took longer than 1 seconds and was stopped.$"):
            formatting.format_code("sql", code, timeout_s=1)
        cancel = threading.Event()
        threading.Timer(0.5, cancel.set).start()
        with self.assertRaisesRegex(WorkerError, "^Interrupted: the request was cancelled$"):
            formatting.format_code("sql", code, is_cancelled=cancel.is_set)
        self.assertEqual(formatter_children(os.getpid()), [])


class Packages(unittest.TestCase):
    def test_compatibility(self):
        for installed, required, expected in [("6.17.0", "6.0", True), ("5.9", "6.0", False),
                                              ("6.17.0", ">=6,<7", True), ("7.0", ">=6,<7", False),
                                              ("2.0.0rc1", "1.0", True)]:
            with self.subTest(installed=installed, required=required):
                self.assertIs(packages.is_compatible(installed, required), expected)
        for installed, required in [("x.y", "1"), ("1.0", ""), ("1.0", ">=>1")]:
            with self.subTest(installed=installed, required=required), self.assertRaises(WorkerError):
                packages.is_compatible(installed, required)


class DuckDb(unittest.TestCase):
    def setUp(self):
        self.clients = duckdb_clients.DuckdbClients()
        self.clients.connect("c", None, True, None)
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.clients.disconnect("c", None)
        self.tmp.cleanup()

    def run_sql(self, query, binds=(), rid="r"):
        return self.clients.run(rid, "c", None, lambda conn: duckdb_clients.run_query(conn, query, list(binds)))

    def wait_running(self, rid):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not any(c.running == rid for c in self.clients._clients.values()):
            time.sleep(0.01)

    def to_file(self, query, binds=()):
        path = os.path.join(self.tmp.name, "out.parquet")
        if os.path.exists(path):
            os.remove(path)
        data = self.clients.run("r", "c", None,
                                lambda conn: duckdb_clients.query_to_file(conn, query, list(binds), path))
        rows = self.run_sql("SELECT * FROM read_parquet('%s')" % path)[2] if data else None
        return data, rows

    def test_values_and_types(self):
        cols, types, rows = self.run_sql(
            "SELECT 1::TINYINT a, 2::UBIGINT b, 1.5::DOUBLE c, 'nan'::DOUBLE d, 1.25::DECIMAL(5,2) e, "
            "true f, NULL::INT g, [1, 2] h, {'k': 'v'} i, DATE '2024-01-02' j, ?::VARCHAR k", [None])
        self.assertEqual(cols, list("abcdefghijk"))
        self.assertEqual(types, ["TINYINT", "UBIGINT", "DOUBLE", "DOUBLE", "DECIMAL(5,2)", "BOOLEAN", "INTEGER",
                                 "INTEGER[]", 'STRUCT("k" VARCHAR)', "DATE", "VARCHAR"])
        self.assertEqual(rows, [[1, 2, 1.5, "nan", "1.25", True, None, "[1, 2]", "{'k': v}", "2024-01-02", None]])

    def test_values_without_a_cell_accessor_come_as_text(self):
        cases = [
            ("TIMESTAMPTZ '2024-01-01 00:00:00+00' = TIMESTAMPTZ '2024-01-01 01:00:00+01'", True),
            ("TIMESTAMP_S '2024-01-01 00:00:01'", "2024-01-01 00:00:01"),
            ("TIMESTAMP_MS '2024-01-01 00:00:01.5'", "2024-01-01 00:00:01.5"),
            ("TIMESTAMP_NS '2024-01-01 00:00:00.123456789'", "2024-01-01 00:00:00.123456789"),
            ("'8ae2d5d4-1d1c-4a3b-9a5e-1c2d3e4f5a6b'::UUID", "8ae2d5d4-1d1c-4a3b-9a5e-1c2d3e4f5a6b"),
            ("'0101'::BIT", "0101"),
            ("12345678901234567890123456789::BIGNUM", "12345678901234567890123456789"),
            ("NULL::UUID", None),
        ]
        for expression, value in cases:
            with self.subTest(expression=expression):
                self.assertEqual(self.run_sql("SELECT %s AS v, 1 AS k" % expression)[2], [[value, 1]])
        self.run_sql("SET TimeZone = 'UTC'")
        self.assertEqual(self.run_sql("SELECT TIMESTAMPTZ '2024-01-01 01:00:00+01'")[2], [["2024-01-01 00:00:00+00"]])

    def test_plain_columns_over_several_chunks_with_nulls(self):
        # Several 2,048-row chunks; nulls, texts either side of 12 bytes
        # (kept inline or behind a pointer), non-ASCII, a NUL byte, floats
        # that JSON cannot carry.
        cols, types, rows = self.run_sql(
            "SELECT (range % 200 - 100)::TINYINT AS t, range::UBIGINT * 4294967296 AS u, "
            "CASE WHEN range % 3 = 0 THEN NULL ELSE range % 2 = 0 END AS b, "
            "CASE range % 4 WHEN 0 THEN NULL WHEN 1 THEN 'nan'::DOUBLE WHEN 2 THEN '-inf'::FLOAT "
            "ELSE range / 4 END AS d, "
            "CASE WHEN range % 5 = 0 THEN NULL ELSE repeat('é', range % 9) || chr(0) || range END AS s "
            "FROM range(5000)")
        self.assertEqual(types, ["TINYINT", "UBIGINT", "BOOLEAN", "DOUBLE", "VARCHAR"])

        def expected(n):
            d = [None, "nan", "-inf", n / 4][n % 4]
            s = None if n % 5 == 0 else "é" * (n % 9) + "\0" + str(n)
            return [n % 200 - 100, n * 4294967296,
                    None if n % 3 == 0 else n % 2 == 0, d, s]

        self.assertEqual(rows, [expected(n) for n in range(5000)])

    def test_rows_up_to_a_text_bound(self):
        long_rows = "SELECT range AS n, repeat('x', 10) AS s FROM range(100)"
        cases = [
            # Each row is 11 bytes of text: 3 fit in 35, the 4th does not.
            (long_rows, 35, [[n, "x" * 10] for n in range(3)]),
            (long_rows, 33, [[n, "x" * 10] for n in range(3)]),
            (long_rows, 10, []),
            ("SELECT 'ü' AS s, NULL AS z FROM range(3)", 4, [["ü", None]] * 2),
            # Read through the value accessors (a DATE), bounded the same way.
            ("SELECT DATE '2024-01-02' AS d FROM range(5)", 25, [["2024-01-02"]] * 2),
        ]
        for query, bound, rows in cases:
            with self.subTest(query=query, bound=bound):
                got = self.clients.run("r", "c", None, lambda conn: duckdb_clients.run_query(conn, query, [], bound))
                self.assertEqual(got[2], rows)
        # A bounded read stops computing rows once it is full: the failure further on is never reached.
        late = ("SELECT CASE WHEN range = 5000000 THEN error('late') ELSE 'x' END AS s FROM range(10000000)")
        got = self.clients.run("r", "c", None, lambda conn: duckdb_clients.run_query(conn, late, [], 100))
        self.assertEqual(got[2], [["x"]] * 100)
        with self.assertRaisesRegex(WorkerError, "late"):
            self.run_sql(late)

    def test_held_and_dropped_rows_run_the_statement_to_its_end(self):
        too_large = duckdb_clients.TOO_LARGE
        rows = "SELECT range AS n, repeat('x', 10) AS s FROM range(3)"
        dates = "SELECT DATE '2024-01-02' AS d FROM range(5)"
        late = "SELECT CASE WHEN range = 300000 THEN error('late') ELSE 'x' END AS s FROM range(600000)"
        cases = [
            # (query, held_text_bytes, drop_rows, rows or the error's text)
            (rows, 33, False, [[n, "x" * 10] for n in range(3)]),
            (rows, 32, False, too_large),
            (rows, None, True, []),
            # A chunk whose texts alone pass the bound; null cells count nothing.
            ("SELECT repeat('x', 1000) AS s FROM range(10)", 9999, False, too_large),
            ("SELECT NULL::VARCHAR AS s FROM range(5000)", 0, False, [[None]] * 5000),
            # Read as text through a wrapping select (a DATE), counted the same way.
            (dates, 50, False, [["2024-01-02"]] * 5),
            (dates, 49, False, too_large),
            (dates, None, True, []),
            # Past the bound the rows are still read: the failure further on is reached.
            (late, 100, False, "late"),
            (late, None, True, "late"),
            ("SELECT 1 AS one", 0, False, too_large),
            ("PRAGMA version", 0, False, too_large),
            ("PRAGMA version", None, True, []),
        ]
        for query, held, drop, expected in cases:
            with self.subTest(query=query, held=held, drop=drop):
                def run(conn):
                    return duckdb_clients.run_query(conn, query, [], rows_as_json=True, held_text_bytes=held,
                                                    drop_rows=drop)
                if isinstance(expected, str):
                    with self.assertRaisesRegex(WorkerError, expected):
                        self.clients.run("r", "c", None, run)
                else:
                    self.assertEqual(self.clients.run("r", "c", None, run)[2], expected)
        # A data-changing statement takes its whole effect, past the bound or with its rows dropped.
        self.run_sql("CREATE TABLE changed (i BIGINT)")
        insert = "INSERT INTO changed SELECT range FROM range(100000) RETURNING repeat('x', 100) AS r"
        for held, drop, outcome in ((1000, False, too_large), (None, True, [])):
            with self.subTest(held=held, drop=drop):
                self.run_sql("DELETE FROM changed")
                try:
                    got = self.clients.run("r", "c", None, lambda conn: duckdb_clients.run_query(
                        conn, insert, [], held_text_bytes=held, drop_rows=drop))[2]
                except WorkerError as exc:
                    got = exc.message
                self.assertEqual(got, outcome)
                self.assertEqual(self.run_sql("SELECT count(*) AS n FROM changed")[2], [[100000]])

    def test_columns_whose_types_come_from_the_bound_values(self):
        # Prepared alone, these describe one placeholder column: the executed result names them.
        cases = [
            ("SELECT length(?) AS n", ["abc"], (["n"], ["BIGINT"], [[3]])),
            ("SELECT ? AS s, [1, 2] AS l", ["abc"], (["s", "l"], ["VARCHAR", "INTEGER[]"], [["abc", "[1, 2]"]])),
            ("SELECT ? AS s, TIMESTAMP_S '2024-01-01 00:00:01' AS t", ["x"],
             (["s", "t"], ["VARCHAR", "TIMESTAMP_S"], [["x", "2024-01-01 00:00:01"]])),
            ("CREATE TEMP TABLE v (x INT); INSERT INTO v VALUES (?) RETURNING x + 1 AS y", ["5"],
             (["y"], ["INTEGER"], [[6]])),
        ]
        for query, binds, expected in cases:
            with self.subTest(query=query):
                self.assertEqual(self.run_sql(query, binds), expected)

    def test_scripts_bind_the_last_statement(self):
        self.assertEqual(self.run_sql("CREATE TABLE t AS SELECT range i FROM range(5); SELECT i FROM t WHERE i > ?",
                                      ["2"])[2], [[3], [4]])
        self.assertEqual(self.run_sql(""), ([], [], []))
        with self.assertRaisesRegex(WorkerError, "Parser Error"):
            self.run_sql("SELEC 1")

    def test_query_to_file(self):
        self.run_sql("CREATE TABLE t AS SELECT range i FROM range(5)")
        cases = [
            ("SELECT i, i * 2 AS i FROM t WHERE i < ? ORDER BY i DESC; -- trailing", ["2"],
             {"columns": ["i", "i"], "column_types": ["BIGINT", "BIGINT"]}, [[1, 2], [0, 0]]),
            ("CREATE TEMP TABLE u AS SELECT 1 x; SELECT x FROM u", [],
             {"columns": ["x"], "column_types": ["INTEGER"]}, [[1]]),
            ("SELECT 1 AS x WHERE false", [], {"columns": ["x"], "column_types": ["INTEGER"]}, []),
            ("PRAGMA table_info('t')", [], None, None),
            ("INSERT INTO t VALUES (9)", [], None, None),
            ("SELECT length(?) AS n, ? AS s, [1] AS l", ["abc", "x"],
             {"columns": ["n", "s", "l"], "column_types": ["BIGINT", "VARCHAR", "INTEGER[]"]}, [[3, "x", "[1]"]]),
            # Parquet has no 128-bit integer: the file keeps every digit as text.
            ("SELECT 170141183460469231731687303715884105727::HUGEINT AS h, "
             "340282366920938463463374607431768211455::UHUGEINT AS u", [],
             {"columns": ["h", "u"], "column_types": ["HUGEINT", "UHUGEINT"]},
             [["170141183460469231731687303715884105727", "340282366920938463463374607431768211455"]]),
        ]
        for query, binds, meta, rows in cases:
            with self.subTest(query=query):
                data, got = self.to_file(query, binds)
                if meta is None and query.startswith("PRAGMA"):
                    self.assertEqual(data["columns"][:2], ["cid", "name"])
                    self.assertEqual(got[0][:3], ["0", "i", "BIGINT"])
                    continue
                self.assertEqual(data, meta)
                self.assertEqual(got, rows)

    def test_query_to_file_cancelled_as_it_ends_leaves_no_file(self):
        # The interrupt came too late to stop the COPY: the file is whole, but
        # nobody waits for it any more.
        path = os.path.join(self.tmp.name, "late")
        with self.assertRaisesRegex(WorkerError, "cancelled"):
            self.clients.run("r", "c", None, lambda conn: duckdb_clients.query_to_file(
                conn, "SELECT range AS n FROM range(10)", [], path, lambda: True))
        self.assertEqual(os.listdir(self.tmp.name), [])

    def test_a_later_page_keeps_a_text_with_nul_beside_any_column_type(self):
        # A page past the first rows of a kept result, read from its file with
        # a cached column cast back to its type as the page's casts do; the
        # text beside it comes whole.
        day = datetime.date(2024, 1, 1)
        beside = [("BOOLEAN", "range % 2 = 0", lambda n: n % 2 == 0),
                  ("DECIMAL(10,2)", "(range / 4)::DECIMAL(10,2)", lambda n: "%.2f" % (n / 4)),
                  ("DATE", "DATE '2024-01-01' + range::INTEGER", lambda n: str(day + datetime.timedelta(days=n))),
                  ("TIMESTAMP", "TIMESTAMP '2024-01-01' + to_seconds(range)",
                   lambda n: str(datetime.datetime(2024, 1, 1) + datetime.timedelta(seconds=n))),
                  ("HUGEINT", "range::HUGEINT * 1000000000000000000000", lambda n: str(n * 10 ** 21)),
                  ("UHUGEINT", "range::UHUGEINT", lambda n: str(n)),
                  ("VARCHAR", "[range::INTEGER]", lambda n: "[%d]" % n)]
        path = os.path.join(self.tmp.name, "out.parquet")
        for type_text, expression, shown in beside:
            with self.subTest(type=type_text):
                data, _ = self.to_file("SELECT %s AS v, 'a' || chr(0) || range AS s FROM range(1500)" % expression)
                self.assertEqual(data["column_types"][1], "VARCHAR")
                page = self.run_sql('SELECT CAST("0" AS %s), "1" FROM read_parquet(\'%s\') LIMIT 2 OFFSET 1200'
                                    % (type_text, path))
                self.assertEqual(page[2], [[shown(n), "a\0%d" % n] for n in (1200, 1201)])

    def test_query_to_file_refuses_and_keeps_a_target_that_is_not_a_file(self):
        sock_path = os.path.join(self.tmp.name, "sock")
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(sock_path)
        self.addCleanup(sock.close)
        targets = [sock_path]
        if os.geteuid() == 0:
            # What /dev/full is, in a folder of its own.
            targets.append(os.path.join(self.tmp.name, "full"))
            os.mknod(targets[-1], stat.S_IFCHR | 0o600, os.makedev(1, 7))
        for target in targets:
            with self.subTest(target=os.path.basename(target)):
                mode = os.lstat(target).st_mode
                with self.assertRaises(WorkerError) as ctx:
                    self.clients.run("r", "c", None,
                                     lambda conn: duckdb_clients.query_to_file(conn, "SELECT 1 AS a", [], target))
                self.assertEqual(ctx.exception.message,
                                 "Cannot write the result to %s: it exists and is not a regular file" % target)
                self.assertEqual(os.lstat(target).st_mode, mode)

    def test_type_casts(self):
        self.assertEqual(duckdb_clients.type_casts([{"mapped_name": '"0"', "type": "BIGINT"},
                                                    {"mapped_name": '"1"', "type": "TIMESTAMP"},
                                                    {"mapped_name": '"a""b"', "type": "varchar"},
                                                    {"mapped_name": '"2"', "type": "HUGEINT"}]),
                         ['"0"', 'CAST("1" AS VARCHAR)', '"a""b"', 'CAST("2" AS HUGEINT)'])
        for bad in ['0', '"0"; DROP TABLE t; --"', '"a"b"']:
            with self.subTest(bad=bad), self.assertRaises(WorkerError):
                duckdb_clients.type_casts([{"mapped_name": bad, "type": "INTEGER"}])

    def test_rows_spelled_by_duckdb_are_the_rows_read_from_its_cells(self):
        # A reply's rows as DuckDB's JSON spells them (where it does) carry
        # the values the chunk reader gives: texts with NUL, escapes and
        # non-ASCII, integer extremes, nulls, a page of a Parquet file.
        path = os.path.join(self.tmp.name, "page.parquet")
        self.run_sql("COPY (SELECT range AS \"0\", 'r' || range AS \"1\" FROM range(3000)) TO '%s' (FORMAT parquet)"
                     % path)
        queries = [
            ("SELECT CASE WHEN range % 5 = 0 THEN NULL ELSE repeat('é', range % 9) || chr(0) || chr(10) || '\"\\' "
             "|| chr(1) || range END AS s, range % 3 = 0 AS b, (range % 200 - 100)::TINYINT AS t, "
             "18446744073709551615::UBIGINT AS u, (-9223372036854775807 - 1)::BIGINT AS i FROM range(5000)", [], True),
            ("SELECT \"0\" AS n, \"1\" AS s FROM read_parquet('%s', file_row_number = true) "
             "WHERE file_row_number >= 2000 AND file_row_number < 3000 LIMIT 1000" % path, [], True),
            # A page of a file, a double among its columns: read from the one run.
            ("SELECT \"0\" / 4 AS d, \"1\" AS s FROM read_parquet('%s') LIMIT 10 OFFSET 5" % path, [], False),
            ("SELECT ?::VARCHAR AS s, length(?::VARCHAR) AS n ;; ", ["abc", "xy"], True),
            ("SELECT range FROM range(5) ORDER BY range DESC", [], True),
            # Rows whose texts DuckDB keeps inline (12 bytes at most) between longer ones.
            ("SELECT CASE WHEN range % 3 = 0 THEN '' ELSE repeat('y', range % 40) END AS s FROM range(3000)", [], True),
            ("SELECT 1 AS x WHERE false", [], True),
            ("SELECT 1 AS a_1, 2 AS b", [], True),
            # Read from the cells: a name the subquery would rename, an alias
            # type, a double, a column typed by its bound value, a script, a
            # statement that is not a select.
            ("SELECT 1 AS a, 2 AS a", [], False),
            ("SELECT 1 AS a, 2 AS \"A\", 3 AS a_1", [], False),
            ("SELECT '{\"a\": 1}'::JSON AS j", [], False),
            ("SELECT 1.5::DOUBLE AS d, 1 AS i", [], False),
            ("SELECT ? AS s", ["abc"], False),
            ("CREATE TEMP TABLE s AS SELECT 1 x; SELECT x FROM s", [], False),
            ("PRAGMA version", [], False),
        ]
        for query, binds, spelled in queries:
            with self.subTest(query=query[:60]):
                got = []
                for as_json in (False, True):
                    got.append(self.clients.run("r", "c", None, lambda conn: duckdb_clients.run_query(
                        conn, query, binds, rows_as_json=as_json)))
                    self.run_sql("DROP TABLE IF EXISTS s")
                cells, (columns, types, rows) = got
                self.assertEqual(isinstance(rows, JsonText), spelled)
                if spelled:
                    rows = json.loads(rows.text)
                self.assertEqual((columns, types, rows), cells)

    def test_errors_of_a_wrapped_select_name_the_line_of_the_select(self):
        # The select as typed fails with this text; wrapped (its rows
        # spelled as JSON, or a column read as text) it fails the same way,
        # a select of a file (run at once, not prepared first) too.
        path = os.path.join(self.tmp.name, "errors.parquet")
        self.run_sql("COPY (SELECT range AS \"0\" FROM range(3)) TO '%s' (FORMAT parquet)" % path)
        cases = [
            ("SELECT 'x'::INT + range AS a FROM range(3)", "LINE 1: "),
            ("SELECT 1 AS a,\n  'abc'::INT AS b, DATE '2024-01-01' AS d", "LINE 2: "),
            ("SELECT CASE WHEN range = 2 THEN error('late') ELSE 'x' END AS s FROM range(3)", "late"),
            ("SELECT\n  \"1\" AS missing FROM read_parquet('%s')" % path, "LINE 2: "),
            ("SELECT CASE WHEN \"0\" = 2 THEN error('late') ELSE 'x' END AS s\nFROM read_parquet('%s')" % path, "late"),
            ("SELECT \"0\" AS n FROM read_parquet('%s')" % os.path.join(self.tmp.name, "gone.parquet"), "gone.parquet"),
        ]
        for query, shown in cases:
            with self.subTest(query=query):
                with self.assertRaises(WorkerError) as own:
                    self.clients.run("r", "c", None, lambda conn: duckdb_clients._run_text(conn, query, [], False))
                self.assertIn(shown, own.exception.message)
                for as_json in (False, True):
                    with self.assertRaises(WorkerError) as wrapped:
                        self.clients.run("r", "c", None, lambda conn: duckdb_clients.run_query(
                            conn, query, [], rows_as_json=as_json))
                    self.assertEqual(wrapped.exception.message, own.exception.message)

    def test_unknown_client(self):
        with self.assertRaisesRegex(WorkerError, "^client not found$"):
            self.clients.run("r", "c", "other", lambda conn: None)

    def test_a_thread_count_is_set_by_the_connect_that_opens_the_database(self):
        threads = "SELECT current_setting('threads')"
        self.clients.connect("t", None, True, None, threads=3)
        self.clients.connect("t", "second", True, None, threads=5)  # joins the open database
        for client_id in (None, "second"):
            rows = self.clients.run("r", "t", client_id, lambda conn: duckdb_clients.run_query(conn, threads, []))
            self.assertEqual(rows[2], [[3]])
        self.clients.disconnect("t", "second")
        self.clients.disconnect("t", None)
        with self.assertRaisesRegex(WorkerError, "^Could not open DuckDB database: :memory:: .+"):
            self.clients.connect("t", None, True, None, threads=0)
        with self.assertRaisesRegex(WorkerError, "^client not found$"):
            self.clients.run("r", "t", None, lambda conn: None)

    def test_clients_of_one_in_memory_connection_share_it(self):
        self.clients.connect("c", "second", True, None)
        self.run_sql("CREATE TABLE shared AS SELECT 1 x")
        rows = self.clients.run("r", "c", "second", lambda conn: duckdb_clients.run_query(conn, "FROM shared", []))
        self.assertEqual(rows[2], [[1]])
        self.clients.disconnect("c", "second")

    def test_cancel_interrupts_only_the_running_request(self):
        errors = {}

        def long_query():
            try:
                self.run_sql("SELECT count(*) FROM range(10000000000) a", rid="long")
            except WorkerError as exc:
                errors["long"] = exc.message

        self.clients.expect("long")
        thread = threading.Thread(target=long_query)
        thread.start()
        self.wait_running("long")
        self.clients.cancel("other")  # not running: changes nothing
        time.sleep(0.2)
        self.assertTrue(thread.is_alive())
        self.clients.cancel("long")
        thread.join(20)
        self.assertFalse(thread.is_alive())
        self.assertIn("Interrupt", errors["long"])
        self.clients.done("long")
        self.assertEqual(self.run_sql("SELECT 42")[2], [[42]])

    def test_a_special_file_is_refused_on_every_form_that_names_a_path(self):
        fifo = os.path.join(self.tmp.name, "no-peer.csv")
        os.mkfifo(fifo)
        sock_path = os.path.join(self.tmp.name, "s.sock")
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(sock_path)
        self.addCleanup(sock.close)
        export = os.path.join(self.tmp.name, "export")
        os.mkdir(export)
        os.mkfifo(os.path.join(export, "schema.sql"))
        escaped = "E'" + fifo.replace("o", "\\x6f").replace("'", "\\'") + "'"
        cases = [
            ("COPY (SELECT 1) TO '%s' (FORMAT csv)" % fifo, fifo),
            ("SELECT 1; copy (SELECT 'to') to '%s'" % fifo, fifo),
            ("COPY (SELECT 1) TO $$%s$$" % fifo, fifo),
            ("COPY (SELECT 1) TO $p$%s$p$" % fifo, fifo),
            ('COPY (SELECT 1) TO "%s"' % fifo, fifo),
            ("COPY (SELECT 1) TO %s" % escaped, fifo),
            ("COPY (SELECT 1) TO '%s'" % sock_path, sock_path),
            ("COPY (SELECT 1) TO '/dev/null' (FORMAT csv)", "/dev/null"),
            ("EXPORT DATABASE '%s'" % export, os.path.join(export, "schema.sql")),
            ("ATTACH '%s' AS attached" % fifo, fifo),
            ("SELECT * FROM read_csv('%s')" % fifo, fifo),
            ("SELECT * FROM read_parquet('%s')" % fifo, fifo),
            ("SELECT * FROM '%s'" % fifo, fifo),
        ]
        for query, path in cases:
            with self.subTest(query=query):
                started = time.monotonic()
                with self.assertRaises(WorkerError) as caught:
                    self.run_sql(query)
                self.assertEqual(caught.exception.message,
                                 "Cannot open %s: it is not a regular file or a folder (a FIFO, a device or a "
                                 "socket), which DuckDB could wait on beyond any cancel; it was not opened" % path)
                self.assertLess(time.monotonic() - started, 5)
                with self.assertRaisesRegex(WorkerError, "^Cannot open .*: it is not a regular file"):
                    self.to_file(query)
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        # A folder (a partitioned copy's target), a new file and reading it back pass.
        self.run_sql("COPY (SELECT 1 AS p, 2 AS v) TO '%s' (FORMAT csv, PARTITION_BY (p), OVERWRITE_OR_IGNORE)"
                     % self.tmp.name)
        target = os.path.join(self.tmp.name, "new.csv")
        self.run_sql("COPY (SELECT 1 AS x) TO '%s' (FORMAT csv)" % target)
        self.assertEqual(self.run_sql("SELECT * FROM read_csv('%s')" % target)[2], [[1]])
        # The result path of a kept result is checked before the query runs.
        os.remove(os.path.join(self.tmp.name, "out.parquet")) if os.path.exists(
            os.path.join(self.tmp.name, "out.parquet")) else None
        os.mkfifo(os.path.join(self.tmp.name, "out.parquet"))
        with self.assertRaisesRegex(WorkerError, "^Cannot write the result to .*: it exists and is not a regular "
                                                 "file$"):
            self.clients.run("r", "c", None, lambda conn: duckdb_clients.query_to_file(
                conn, "SELECT 1", [], os.path.join(self.tmp.name, "out.parquet")))

    def test_an_interrupted_statement_that_does_not_stop_is_said_so_and_the_client_serves_once_it_ends(self):
        # Work that an interrupt does not reach, as a statement waiting in
        # the system.
        release = threading.Event()
        errors = {}

        def stuck():
            try:
                self.clients.run("stuck", "c", None, lambda conn: release.wait(60))
            except WorkerError as exc:
                errors["stuck"] = exc.message

        self.clients.expect("stuck")
        thread = threading.Thread(target=stuck)
        thread.start()
        self.wait_running("stuck")
        self.clients.cancel("stuck")
        started = time.monotonic()
        with self.assertRaisesRegex(WorkerError, "^The connection is still running a statement that was cancelled"):
            self.run_sql("SELECT 1", rid="after")
        self.assertGreaterEqual(time.monotonic() - started, duckdb_clients._UNSTOPPED_AFTER - 0.5)
        # A request cancelled while it waits for the client ends at once.
        def queued():
            try:
                self.run_sql("SELECT 1", rid="queued")
            except Exception as exc:  # the cancel's own exception
                errors["queued"] = exc

        self.clients.expect("queued")
        waiting = threading.Thread(target=queued)
        waiting.start()
        self.clients.cancel("queued")
        waiting.join(2)
        self.assertFalse(waiting.is_alive())
        self.assertIn("queued", errors)
        # Once the statement ends the client answers again.
        release.set()
        thread.join(10)
        self.assertFalse(thread.is_alive())
        self.clients.done("stuck")
        self.assertEqual(self.run_sql("SELECT 42")[2], [[42]])

    def test_a_side_by_side_client_answers_while_one_of_its_statements_runs(self):
        self.clients.connect("shared", None, True, None, threads=2, side_by_side=True)
        self.addCleanup(self.clients.disconnect, "shared", None)
        path = os.path.join(self.tmp.name, "kept.parquet")

        def on_shared(rid, query):
            return self.clients.run(rid, "shared", None, lambda conn: duckdb_clients.run_query(conn, query, []))

        on_shared("w", "COPY (SELECT range AS x FROM range(5)) TO '%s' (FORMAT parquet)" % path)
        # Work that an interrupt does not reach holds one connection.
        release = threading.Event()
        self.clients.expect("held")
        held = threading.Thread(target=lambda: self.clients.run("held", "shared", None, lambda conn: release.wait(60)))
        held.start()
        self.wait_running("held")
        errors = {}

        def long_query():
            try:
                on_shared("long", "SELECT count(*) FROM range(10000000000) a")
            except WorkerError as exc:
                errors["long"] = exc.message

        self.clients.expect("long")
        running = threading.Thread(target=long_query)
        running.start()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not any(
                m.running == "long" for c in self.clients._clients.values() for m in c.members()):
            time.sleep(0.01)
        # A page read of the kept file is answered meanwhile, at once.
        started = time.monotonic()
        self.assertEqual(on_shared("page", "SELECT sum(x)::INT FROM read_parquet('%s')" % path)[2], [[10]])
        self.assertLess(time.monotonic() - started, 5)
        # A cancel reaches the connection that runs its request.
        self.clients.cancel("long")
        running.join(20)
        self.assertFalse(running.is_alive())
        self.assertIn("Interrupt", errors["long"])
        release.set()
        held.join(10)
        self.assertFalse(held.is_alive())
        self.assertEqual(on_shared("after", "SELECT 42")[2], [[42]])

    def test_sql_holding_a_nul_is_refused(self):
        req = veltrane_lib.requests.Request("r", {"query": "DELETE FROM t WHERE x = 1\0 AND 1 = 0"})
        with self.assertRaisesRegex(WorkerError, r"^The SQL text holds a NUL character \(at byte 25\)"):
            req.sql()

    def test_cancel_before_start_never_runs(self):
        self.clients.expect("early")
        self.clients.cancel("early")
        with self.assertRaisesRegex(WorkerError, "cancelled"):
            self.clients.run("early", "c", None, lambda conn: self.fail("must not run"))


class KernelEntry(unittest.TestCase):
    def test_reply_is_ascii_and_survives_its_printed_form(self):
        envelope = json.dumps({"id": "11111111-1111-4111-8111-111111111111",
                               "data": {"type": "CompileNormalJinjaTemplate", "template": "é'\"\\ {{ x }}",
                                        "notebook_session_id": "s", "include_globals": True}})
        text = veltrane_lib.process_json_request_jupyter(envelope, globals_={"x": "ü"})
        self.assertTrue(text.isascii())
        printed = repr(text)
        # The application's reading of the printed form.
        inner = printed[1:-1].replace("\\\\", "\\").replace("\\'", "'")
        reply = json.loads(inner)
        self.assertEqual(reply["data"]["Ok"]["rendered_template"], "é'\"\\ ü")
        self.assertEqual(reply["id"], "11111111-1111-4111-8111-111111111111")

    def test_rows_spelled_by_duckdb_come_in_ascii_too(self):
        rid = "22222222-2222-4222-8222-222222222222"
        connect = {"type": "Connect", "conn_id": "ascii", "client_id": None, "in_memory": True, "db_path": None}
        self.assertEqual(kernel_request(connect), {"Ok": {"type": "ConnectSuccess"}})
        query = query_request("ascii", "SELECT 'é\"' || chr(0) AS s, 5 AS n", include_globals=False)
        text = veltrane_lib.process_json_request_jupyter(json.dumps({"id": rid, "data": query}))
        self.assertTrue(text.isascii())
        self.assertEqual(json.loads(text)["data"]["Ok"]["data"]["rows"], [["é\"\0", 5]])
        kernel_request({"type": "DisconnectClient", "conn_id": "ascii", "client_id": None})

    def test_globals_only_with_include_globals(self):
        envelope = json.dumps({"id": "1", "data": {"type": "CompileNormalJinjaTemplate", "template": "{{ x }}",
                                                   "notebook_session_id": "s2", "include_globals": False}})
        reply = json.loads(veltrane_lib.process_json_request_jupyter(envelope, globals_={"x": 1}))
        self.assertEqual(reply["data"]["Err"]["is_unexpected"], False)


def kernel_request(data, globals_=None, rid="11111111-1111-4111-8111-111111111111"):
    """The "data" of the reply of the kernel-side entry."""
    text = veltrane_lib.process_json_request_jupyter(json.dumps({"id": rid, "data": data}), globals_=globals_)
    return json.loads(text)["data"]


def query_request(conn_id, query, include_globals=True, kind="QueryReturn", **extra):
    return dict({"type": kind, "conn_id": conn_id, "client_id": None, "query": query, "bind_values": [],
                 "include_globals": include_globals}, **extra)


class NotebookFrames(unittest.TestCase):
    """Data frames of the notebook's globals queried by name (kernel route)."""

    @classmethod
    def setUpClass(cls):
        import pandas
        cls.pd = pandas
        cls.frame = pandas.DataFrame({
            "n": [1, 2, 3],
            "x": [0.5, float("nan"), -2.0],
            "ok": [True, False, True],
            "s": ["a", None, "é"],
            "t": pandas.to_datetime(["2024-01-02 03:04:05.5", None, "1969-12-31 23:59:59"]),
        })

    def setUp(self):
        self.conn_id = "frames-%s" % uuid.uuid4()
        reply = kernel_request({"type": "Connect", "conn_id": self.conn_id, "client_id": None, "in_memory": True,
                                "db_path": None})
        self.assertEqual(reply, {"Ok": {"type": "ConnectSuccess"}})
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        kernel_request({"type": "DisconnectClient", "conn_id": self.conn_id, "client_id": None})
        self.tmp.cleanup()

    def query(self, query, globals_, **kw):
        return kernel_request(query_request(self.conn_id, query, **kw), globals_)

    def test_rows_and_types_of_a_frame(self):
        globals_ = {"df": self.frame, "other": self.frame.head(1)}
        data = self.query("SELECT * FROM df ORDER BY n", globals_)["Ok"]["data"]
        self.assertEqual(data["columns"], ["n", "x", "ok", "s", "t"])
        self.assertEqual(data["column_types"], ["BIGINT", "DOUBLE", "BOOLEAN", "VARCHAR", "TIMESTAMP"])
        expected = [[1, 0.5, True, "a", "2024-01-02 03:04:05.5"], [2, None, False, None, None],
                    [3, -2.0, True, "é", "1969-12-31 23:59:59"]]
        self.assertEqual(data["rows"], expected)
        # Two frames in one statement, one of them in a subquery.
        joined = self.query("SELECT df.n, o.s FROM df JOIN (SELECT * FROM other) o USING (n)", globals_)
        self.assertEqual(joined["Ok"]["data"]["rows"], [[1, "a"]])

        outfile = os.path.join(self.tmp.name, "out.parquet")
        written = self.query("SELECT n, s, t FROM df WHERE n > 1 ORDER BY n", globals_, kind="QueryToFile",
                             outfile=outfile)
        self.assertEqual(written["Ok"]["data"], {"columns": ["n", "s", "t"],
                                                 "column_types": ["BIGINT", "VARCHAR", "TIMESTAMP"]})
        back = self.query("SELECT * FROM read_parquet('%s')" % outfile, None)
        self.assertEqual(back["Ok"]["data"]["rows"], [[2, None, None], [3, "é", "1969-12-31 23:59:59"]])

    def test_column_types(self):
        pd = self.pd
        cases = [
            (pd.array([1, None, 3], dtype="Int32"), "INTEGER", [1, None, 3]),
            (pd.Series([1, 2, 255], dtype="uint8"), "UTINYINT", [1, 2, 255]),
            (pd.Series([0.5, None, 1.0], dtype="float32"), "FLOAT", [0.5, None, 1.0]),
            (pd.array([True, None, False], dtype="boolean"), "BOOLEAN", [True, None, False]),
            ([datetime.date(2024, 1, 2), None, datetime.date(1900, 5, 6)], "DATE",
             ["2024-01-02", None, "1900-05-06"]),
            (pd.to_timedelta(["1s", None, "2 days"]), "INTERVAL", ["00:00:01", None, "48:00:00"]),
            ([1, "b", None], "VARCHAR", ["1", "b", None]),
            ([None, None, None], "VARCHAR", [None, None, None]),
        ]
        for values, type_name, rows in cases:
            with self.subTest(type_name=type_name, values=values):
                frame = pd.DataFrame({"c": values})
                data = self.query("SELECT c FROM f", {"f": frame})["Ok"]["data"]
                self.assertEqual(data["column_types"], [type_name])
                self.assertEqual([r[0] for r in data["rows"]], rows)
        # Aware time stamps keep their instant.
        aware = pd.DataFrame({"c": pd.to_datetime(["2024-01-02 03:04:05", None]).tz_localize("Europe/Berlin")})
        data = self.query("SELECT epoch(c) FROM f", {"f": aware})["Ok"]["data"]
        self.assertEqual(data["rows"], [[1704161045.0], [None]])
        self.assertEqual(self.query("SELECT c FROM f", {"f": aware})["Ok"]["data"]["column_types"],
                         ["TIMESTAMP WITH TIME ZONE"])

    def test_only_frames_only_when_asked_and_never_over_a_real_table(self):
        globals_ = {"df": self.frame, "n": 3, "rows": [[1]]}
        for query, globals_of, include in [("SELECT * FROM df", globals_, False),
                                           ("SELECT * FROM df", None, True),
                                           ("SELECT * FROM rows", globals_, True)]:
            with self.subTest(query=query, include=include, has_globals=globals_of is not None):
                reply = self.query(query, globals_of, include_globals=include)
                self.assertIn("does not exist", reply["Err"]["message"])
        # The frame's temporary table lives for its one query.
        self.assertEqual(self.query("SELECT count(*) FROM df", globals_)["Ok"]["data"]["rows"], [[3]])
        leftover = self.query("SELECT table_name FROM duckdb_tables()", globals_)
        self.assertEqual(leftover["Ok"]["data"]["rows"], [])
        # A real table, view or CTE of that name wins over the frame.
        for query in ["CREATE TABLE df AS SELECT 'real' AS s; SELECT * FROM df",
                      "CREATE VIEW df2 AS SELECT 'real' AS s; SELECT * FROM df2",
                      "WITH df AS (SELECT 'real' AS s) SELECT * FROM df"]:
            with self.subTest(query=query):
                data = self.query(query, {"df": self.frame, "df2": self.frame})["Ok"]["data"]
                self.assertEqual(data["rows"], [["real"]])
            self.query("DROP TABLE IF EXISTS df; DROP VIEW IF EXISTS df2", None)
        # Statements of one text before the last see the frame as well.
        data = self.query("CREATE TEMP TABLE copy AS SELECT n FROM df; SELECT max(n) FROM copy", globals_)
        self.assertEqual(data["Ok"]["data"]["rows"], [[3]])

    def test_cancel_while_a_frame_is_copied_in(self):
        big = self.pd.DataFrame({"v": list(range(400000))})
        rid = str(uuid.uuid4())
        replies = {}
        thread = threading.Thread(target=lambda: replies.setdefault("r", kernel_request(
            query_request(self.conn_id, "SELECT sum(v) FROM big"), {"big": big}, rid=rid)))
        thread.start()
        clients = veltrane_lib.requests.CLIENTS
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not any(c.running == rid for c in clients._clients.values()):
            time.sleep(0.001)
        self.assertEqual(kernel_request({"type": "CancelTask", "request_to_cancel_id": rid}),
                         {"Ok": {"type": "CancelTaskResponse"}})
        thread.join(30)
        self.assertIn("Interrupt", replies["r"]["Err"]["message"])
        self.assertEqual(self.query("SELECT count(*) FROM duckdb_tables()", None)["Ok"]["data"]["rows"], [[0]])

    def test_from_the_worker_program_nothing_of_a_kernel_is_seen(self):
        # The program's requests carry no globals at all.
        req = veltrane_lib.requests.Request("r", query_request(self.conn_id, "SELECT * FROM df"))
        reply = veltrane_lib.protocol.answer(req)
        self.assertIn("does not exist", reply["Err"]["message"])


class FramesInARealKernel(unittest.TestCase):
    """A frame defined in a Jupyter kernel, queried there through the library
    entry with the kernel's globals, as the application's kernel code does."""

    def setUp(self):
        from jupyter_client.blocking import BlockingKernelClient
        from _veltrane_internal.veltrane_lib import kernels

        before = set(kernels._kernels)
        config = kernels.start_kernel("/usr/bin/python3")
        self.process = next(p for p in kernels._kernels if p not in before)
        self.client = BlockingKernelClient()
        self.client.load_connection_info(dict(config, signature_scheme="hmac-sha256"))
        self.client.start_channels()

    def tearDown(self):
        self.client.shutdown()
        self.client.stop_channels()
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def execute(self, code):
        """The execution's plain-text result, or None; fails on an error."""
        msg_id = self.client.execute(code, store_history=False)
        result = None
        while True:
            msg = self.client.get_iopub_msg(timeout=60)
            if msg["parent_header"].get("msg_id") != msg_id:
                continue
            kind, content = msg["msg_type"], msg["content"]
            self.assertNotEqual(kind, "error", content)
            if kind == "execute_result":
                result = content["data"]["text/plain"]
            if kind == "status" and content["execution_state"] == "idle":
                return result

    def request(self, data, pass_globals):
        envelope = json.dumps({"data": data, "id": str(uuid.uuid4())}, separators=(",", ":"), sort_keys=True)
        code = "_veltrane_internal.veltrane_lib.process_json_request_jupyter(%s%s)" % (
            json.dumps(envelope), ", globals_=globals()" if pass_globals else "")
        return json.loads(ast.literal_eval(self.execute(code)))["data"]

    def test_frame_defined_in_the_kernel_is_queried_by_name(self):
        self.execute("import _veltrane_internal.veltrane_lib\nimport pandas\n"
                     "sales = pandas.DataFrame({'id': [1, 2], 'amount': [2.5, None], 'paid': [True, False],"
                     " 'who': ['Zoë', None], 'at': pandas.to_datetime(['2024-03-01 12:00', None])})")
        connect = {"type": "Connect", "conn_id": "k", "client_id": None, "in_memory": True, "db_path": None}
        self.assertEqual(self.request(connect, False), {"Ok": {"type": "ConnectSuccess"}})
        data = self.request(query_request("k", "SELECT * FROM sales ORDER BY id"), True)["Ok"]["data"]
        self.assertEqual(data["column_types"], ["BIGINT", "DOUBLE", "BOOLEAN", "VARCHAR", "TIMESTAMP"])
        self.assertEqual(data["rows"], [[1, 2.5, True, "Zoë", "2024-03-01 12:00:00"], [2, None, False, None, None]])
        # Without the globals the kernel's frame is not there.
        unseen = self.request(query_request("k", "SELECT * FROM sales"), False)
        self.assertIn("does not exist", unseen["Err"]["message"])


class WorkerProgram(unittest.TestCase):
    def setUp(self):
        self.proc = subprocess.Popen([WORKER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()

    def send(self, data, rid=None):
        rid = rid or str(uuid.uuid4())
        self.proc.stdin.write((json.dumps({"data": data, "id": rid}) + "\n").encode())
        self.proc.stdin.flush()
        return rid

    def read(self):
        return json.loads(self.proc.stdout.readline())

    def test_start_message_then_replies_by_id_in_any_order(self):
        self.assertEqual(self.read()["data"], {"Ok": {"type": "WorkerStarted"}})
        self.send({"type": "Connect", "conn_id": "c", "client_id": None, "in_memory": True, "db_path": None}, "a")
        self.assertEqual(self.read(), {"id": "a", "data": {"Ok": {"type": "ConnectSuccess"}}})
        # A long query does not hold up a later request; the cancel ends it.
        slow = self.send({"type": "QueryReturn", "conn_id": "c", "client_id": None,
                          "query": "SELECT count(*) FROM range(10000000000)", "bind_values": [],
                          "include_globals": False})
        self.proc.stdin.write(b"not json\n\n")
        self.send({"type": "CheckPythonPackageVersionCompatibility", "version_1": "2", "version_2": "1"}, "quick")
        self.assertEqual(self.read(), {"id": "quick", "data": {"Ok": True}})
        time.sleep(0.3)
        self.send({"type": "CancelTask", "request_to_cancel_id": slow}, "cancel")
        replies = {r["id"]: r["data"] for r in (self.read(), self.read())}
        self.assertEqual(replies["cancel"], {"Ok": {"type": "CancelTaskResponse"}})
        self.assertFalse(replies[slow]["Err"]["is_unexpected"])
        self.send({"type": "NoSuchKind"}, "unknown")
        self.assertEqual(self.read()["data"]["Err"]["message"], "Unknown request type: NoSuchKind")
        self.send({"type": "Terminate"}, "t")
        self.assertEqual(self.read(), {"id": "t", "data": {"Ok": {"type": "TerminateSuccess"}}})
        self.assertEqual(self.proc.wait(10), 0)

    def test_an_application_gone_before_the_start_message_ends_the_worker_quietly(self):
        # An application that quits while its worker is starting closes both pipes.
        proc = subprocess.Popen([WORKER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdin.close()
        proc.stdout.close()
        with proc.stderr:
            err = proc.stderr.read()
        self.assertEqual((proc.wait(30), err), (0, b""))

    def test_bad_lines_get_an_error_under_a_readable_id_and_never_end_the_worker(self):
        self.read()
        self.send({"type": "Connect", "conn_id": "kept", "client_id": None, "in_memory": True, "db_path": None}, "c")
        self.assertEqual(self.read()["data"], {"Ok": {"type": "ConnectSuccess"}})
        lines = [
            (b'{"id":"t1","data":{"type":[]}}', "t1"),
            (b'{"id":"t2","data":{"type":{"a":1}}}', "t2"),
            (b'{"id":"t3","data":5}', "t3"),
            (b'{"id":"t4"}', "t4"),
            (b'{"id":7,"data":{"type":"QueryReturn"}}', 7),
            (b'{"id":null,"data":{}}', None),
            (b'{"id":"t5","data":{"type":"Connect","conn_id":"\xff"}}', "t5"),
            # The strict reader refuses these; their ids are still read.
            (b'{"id":"t6","data":{"type":"QueryReturn","query":"a\x00b"}}', "t6"),
            (b'{"id":"t7","data":{"type":"QueryReturn","bind_values":[' + b"9" * 5000 + b']}}', "t7"),
            (b'[' * 30000, "unreadable"),
            (b'not json', "unreadable"),
            (b'["id","data"]', "unreadable"),
        ]
        for line, rid in lines:
            self.proc.stdin.write(line + b"\n")
        self.proc.stdin.flush()
        readable = [rid for _, rid in lines if rid != "unreadable"]
        replies = [self.read() for _ in readable]
        # Replies come by id, in any order: the ones from request threads may follow later lines' errors.
        self.assertCountEqual([r["id"] for r in replies], readable)
        for reply in replies:
            self.assertIn("Err", reply["data"])
        # The worker and its in-memory database are still there.
        self.send({"type": "QueryReturn", "conn_id": "kept", "client_id": None, "query": "SELECT 41 + 1 AS n",
                   "bind_values": [], "include_globals": False}, "after")
        after = self.read()
        self.assertEqual(after["id"], "after")
        self.assertIn("Ok", after["data"])
        self.assertIsNone(self.proc.poll())

    def test_formatting_is_bounded_cancellable_and_holds_up_nothing(self):
        self.read()
        slow = self.send({"type": "FormatCode", "language": "sql",
                          "code": "select " + ", ".join("col_%d" % i for i in range(10000)) + " from t"})
        cases = [
            ({"type": "FormatCode", "language": "sql", "code": "select '" + "x" * 2000000 + "'"},
             "The code is too large to format."),
            # json.dumps writes the lone surrogate as the escape \ud800.
            ({"type": "FormatCode", "language": "sql", "code": "select '\ud800'", "dialect": "duckdb"},
             "Cannot format the code: it holds a lone surrogate (\\ud800 at character 9), which is not valid Unicode."),
            ({"type": "SetEnvironmentVariables", "notebook_session_id": "s", "variables": {"A": "x\0y"}},
             "Invalid value of environment variable 'A': it holds a NUL character"),
        ]
        for i, (data, _) in enumerate(cases):
            self.send(data, str(i))
        replies = {r["id"]: r["data"] for r in (self.read() for _ in cases)}
        for i, (data, message) in enumerate(cases):
            with self.subTest(data=str(data)[:60]):
                self.assertEqual(replies[str(i)], {"Err": {"message": message, "is_unexpected": False}})
        self.send({"type": "FormatCode", "language": "sql", "code": "select a,b from t"}, "quick")
        self.assertEqual(self.read(), {"id": "quick", "data": {"Ok": {"type": "FormatCode",
                                                                       "formatted_code": "SELECT a,\n       b\nFROM t"}}})
        self.assertEqual(len(formatter_children(self.proc.pid)), 1)
        self.send({"type": "CancelTask", "request_to_cancel_id": slow}, "cancel")
        replies = {r["id"]: r["data"] for r in (self.read(), self.read())}
        self.assertEqual(replies["cancel"], {"Ok": {"type": "CancelTaskResponse"}})
        self.assertEqual(replies[slow], {"Err": {"message": "Interrupted: the request was cancelled",
                                                 "is_unexpected": False}})
        self.assertEqual(formatter_children(self.proc.pid), [])

    def test_ends_when_its_input_ends(self):
        self.read()
        self.proc.stdin.close()
        self.assertEqual(self.proc.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
