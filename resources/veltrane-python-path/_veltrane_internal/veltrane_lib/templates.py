"""Jinja templates of notebooks: plain text, and SQL whose values become
bind parameters.

SQL templates are rendered twice. The first pass lists every value that an
expression yields ("bind", with its logical type) or that the identifier
filter marks ("ident"); the front end escapes them for the target database.
The second pass puts the escaped texts in their places. Templates run in
Jinja's sandbox: a notebook may come from someone else. Jinja is imported at
the first render: the worker starts on every kept select, which renders none.
"""

import datetime
import numbers
import sys

from .errors import WorkerError

_INT64_MIN, _INT64_MAX = -(2 ** 63), 2 ** 63 - 1


class Infinity:
    """An open end of a date or date-time range ("infinity" or "-infinity")."""

    def __init__(self, text, value_type):
        self.text = text
        self.value_type = value_type

    def __str__(self):
        return self.text


class Raw(str):
    """Text that goes into the SQL as it is (the sqlsafe filter)."""


class Ident:
    def __init__(self, value):
        self.value = value


class InClause:
    def __init__(self, values):
        self.values = list(values)


def _is_decimal(value):
    # No Decimal exists before something imported decimal, which the
    # worker's start does not pay for.
    decimal = sys.modules.get("decimal")
    return decimal is not None and isinstance(value, decimal.Decimal)


def bind_param(value):
    """The "bind" record of one value."""
    if isinstance(value, Infinity):
        return {"type": "bind", "value_type": value.value_type, "value": value.text}
    if isinstance(value, bool) or type(value).__name__ == "bool_":
        return {"type": "bind", "value_type": "boolean", "value": bool(value)}
    if isinstance(value, numbers.Integral):
        value = int(value)
        if _INT64_MIN <= value <= _INT64_MAX:
            return {"type": "bind", "value_type": "integer", "value": value}
        return {"type": "bind", "value_type": "hugeint", "value": str(value)}
    if isinstance(value, numbers.Real) or _is_decimal(value):
        number = float(value)
        if number != number or number in (float("inf"), float("-inf")):
            return {"type": "bind", "value_type": "float", "value": str(number)}
        return {"type": "bind", "value_type": "float", "value": number}
    if isinstance(value, datetime.datetime):
        kind = "timestamp" if value.tzinfo is None else "timestampTz"
        return {"type": "bind", "value_type": kind, "value": value.isoformat()}
    if isinstance(value, datetime.date):
        return {"type": "bind", "value_type": "date", "value": value.isoformat()}
    return {"type": "bind", "value_type": "text", "value": str(value)}


class _Collector:
    """finalize hook of the SQL passes: every value becomes a placeholder
    (first pass) or its escaped text (second pass)."""

    def __init__(self, substitute):
        self.params = []
        self.substitute = substitute

    def __call__(self, value):
        if isinstance(value, Raw):
            return value
        if value is None:
            return "NULL"
        if isinstance(value, Ident):
            return self._emit({"type": "ident", "value": value.value})
        if isinstance(value, InClause):
            return "(" + ", ".join(self._emit(bind_param(v)) for v in value.values) + ")"
        return self._emit(bind_param(value))

    def _emit(self, param):
        self.params.append(param)
        return self.substitute(param, len(self.params))


def _environment(finalize=None):
    from jinja2 import StrictUndefined
    from jinja2.sandbox import SandboxedEnvironment

    env = SandboxedEnvironment(undefined=StrictUndefined, autoescape=False, finalize=finalize,
                               keep_trailing_newline=True)
    env.filters["sqlsafe"] = lambda v: Raw(v)
    env.filters["identifier"] = lambda v: Ident(v)
    env.filters["inclause"] = lambda v: InClause(v)
    return env


def _render(env, template, context):
    from jinja2 import TemplateError

    try:
        return env.from_string(template).render(context)
    except TemplateError as exc:
        raise WorkerError("%s: %s" % (type(exc).__name__, exc))


def render_plain(template, context):
    return _render(_environment(), template, context)


def sql_params(template, context):
    collector = _Collector(lambda param, n: "?")
    _render(_environment(collector), template, context)
    return collector.params


_PLACEHOLDERS = {
    "qmark": lambda n: "?",
    "format": lambda n: "%s",
    "numeric": lambda n: ":%d" % n,
    "numberedDollar": lambda n: "$%d" % n,
}


def compile_sql(template, context, param_style, escaped_identifiers, escaped_bind_params):
    identifiers = {str(item.get("original_value")): item.get("escaped_value") for item in escaped_identifiers or []}
    binds = escaped_bind_params or {}
    rest = iter(binds.get("rest") or [])
    bind_count = [0]

    def escaped(entry):
        if not isinstance(entry, dict):
            raise WorkerError("A bind parameter was not escaped")
        return "%s%s%s" % (entry.get("before", ""), entry.get("escaped_value", ""), entry.get("after", ""))

    def substitute(param, _):
        if param["type"] == "ident":
            key = str(param["value"])
            if key not in identifiers:
                raise WorkerError("Identifier %s was not escaped" % key)
            return identifiers[key]
        bind_count[0] += 1
        if param_style != "raw":
            style = _PLACEHOLDERS.get(param_style)
            if style is None:
                raise WorkerError("Unknown param_style: %s" % param_style)
            return style(bind_count[0])
        if param["value_type"] == "boolean":
            return escaped(binds.get("true") if param["value"] else binds.get("false"))
        entry = next(rest, None)
        if entry is None:
            raise WorkerError("Missing escaped value for bind parameter %d" % bind_count[0])
        return escaped(entry)

    return _render(_environment(_Collector(substitute)), template, context)
