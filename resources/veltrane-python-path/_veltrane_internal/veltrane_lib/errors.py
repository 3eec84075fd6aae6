"""The worker's error record.

WorkerError is a failure the user can act on (a SQL error, a bad template);
any other exception is unexpected and carries its diagnostics, which the
application forwards to crash reporting.
"""


class WorkerError(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message


class Cancelled(WorkerError):
    """The request was cancelled: it ends so, never tried another way."""


def cancelled():
    return Cancelled("Interrupted: the request was cancelled")


def error_record(exc):
    if isinstance(exc, WorkerError):
        return {"message": exc.message, "is_unexpected": False}
    # Imported here: only an unexpected failure needs them, and the worker's
    # start is on the road of every first query.
    import platform
    import traceback

    return {
        "message": "%s: %s" % (type(exc).__name__, exc),
        "is_unexpected": True,
        "stacktrace": "".join(traceback.format_exception(type(exc), exc, exc.__traceback__)),
        "python_version": platform.python_version(),
        "python_implementation": platform.python_implementation(),
        "platform": platform.platform(),
    }
