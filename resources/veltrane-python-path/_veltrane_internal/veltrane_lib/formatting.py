"""Code formatting for notebook blocks. A WorkerError with an empty message
tells the front end that the code is already formatted."""

import black
import sqlparse

from .errors import WorkerError


def format_code(language, code, dialect=None):
    if language == "python":
        try:
            formatted = black.format_str(code, mode=black.Mode())
        except black.InvalidInput as exc:
            raise WorkerError("Cannot format Python code: %s" % exc)
    elif language == "sql":
        # A token-level formatter: it never rewrites the statement, so every
        # dialect keeps its own syntax.
        formatted = sqlparse.format(code, reindent=True, keyword_case="upper")
    else:
        raise WorkerError("Unknown language: %s" % language)
    if formatted.strip() == code.strip():
        raise WorkerError("")
    return formatted
