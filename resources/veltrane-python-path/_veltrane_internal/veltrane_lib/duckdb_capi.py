"""ctypes declarations of the DuckDB C API functions the worker uses.

The library is the libduckdb.so shipped beside the application's executable;
it is found relative to this file, so the worker and a kernel that imports
this package load the same copy. Only the functions below are declared.

It is loaded with the guard beside it (libveltrane_duckdb_file_guard.so),
which refuses every file DuckDB would open that is not a regular file or a
folder: a FIFO, a device or a socket, whatever SQL named it. Without the
guard in place DuckDB is not used.
"""

import ctypes
import os

idx_t = ctypes.c_uint64
duckdb_state = ctypes.c_int
DuckDBSuccess = 0

STATEMENT_TYPE_SELECT = 1
RESULT_TYPE_QUERY_RESULT = 3


class duckdb_result(ctypes.Structure):
    # 48 bytes on x86-64; every member is deprecated or internal, the
    # functions below are the only access.
    _fields_ = [
        ("deprecated_column_count", idx_t),
        ("deprecated_row_count", idx_t),
        ("deprecated_rows_changed", idx_t),
        ("deprecated_columns", ctypes.c_void_p),
        ("deprecated_error_message", ctypes.c_char_p),
        ("internal_data", ctypes.c_void_p),
    ]


class duckdb_date(ctypes.Structure):
    _fields_ = [("days", ctypes.c_int32)]


class duckdb_timestamp(ctypes.Structure):
    _fields_ = [("micros", ctypes.c_int64)]


class duckdb_interval(ctypes.Structure):
    _fields_ = [("months", ctypes.c_int32), ("days", ctypes.c_int32), ("micros", ctypes.c_int64)]


P = ctypes.c_void_p
RP = ctypes.POINTER(duckdb_result)
# void (*)(duckdb_replacement_scan_info info, const char *table_name, void *data)
REPLACEMENT_CALLBACK = ctypes.CFUNCTYPE(None, P, ctypes.c_char_p, P)

# (name, return type, argument types)
_FUNCTIONS = [
    ("duckdb_library_version", ctypes.c_char_p, []),
    ("duckdb_open", duckdb_state, [ctypes.c_char_p, ctypes.POINTER(P)]),
    ("duckdb_open_ext", duckdb_state, [ctypes.c_char_p, ctypes.POINTER(P), P, ctypes.POINTER(P)]),
    ("duckdb_create_config", duckdb_state, [ctypes.POINTER(P)]),
    ("duckdb_set_config", duckdb_state, [P, ctypes.c_char_p, ctypes.c_char_p]),
    ("duckdb_destroy_config", None, [ctypes.POINTER(P)]),
    ("duckdb_close", None, [ctypes.POINTER(P)]),
    ("duckdb_connect", duckdb_state, [P, ctypes.POINTER(P)]),
    ("duckdb_disconnect", None, [ctypes.POINTER(P)]),
    ("duckdb_interrupt", None, [P]),
    ("duckdb_query", duckdb_state, [P, ctypes.c_char_p, RP]),
    ("duckdb_destroy_result", None, [RP]),
    ("duckdb_result_error", ctypes.c_char_p, [RP]),
    ("duckdb_result_error_type", ctypes.c_int, [RP]),
    ("duckdb_result_return_type", ctypes.c_int, [duckdb_result]),
    ("duckdb_column_count", idx_t, [RP]),
    ("duckdb_row_count", idx_t, [RP]),
    ("duckdb_column_name", ctypes.c_char_p, [RP, idx_t]),
    ("duckdb_column_logical_type", P, [RP, idx_t]),
    ("duckdb_value_is_null", ctypes.c_bool, [RP, idx_t, idx_t]),
    ("duckdb_value_boolean", ctypes.c_bool, [RP, idx_t, idx_t]),
    ("duckdb_value_int64", ctypes.c_int64, [RP, idx_t, idx_t]),
    ("duckdb_value_uint64", ctypes.c_uint64, [RP, idx_t, idx_t]),
    ("duckdb_value_double", ctypes.c_double, [RP, idx_t, idx_t]),
    ("duckdb_value_varchar", P, [RP, idx_t, idx_t]),
    ("duckdb_free", None, [P]),
    ("duckdb_prepare", duckdb_state, [P, ctypes.c_char_p, ctypes.POINTER(P)]),
    ("duckdb_destroy_prepare", None, [ctypes.POINTER(P)]),
    ("duckdb_prepare_error", ctypes.c_char_p, [P]),
    ("duckdb_nparams", idx_t, [P]),
    ("duckdb_prepared_statement_type", ctypes.c_int, [P]),
    ("duckdb_prepared_statement_column_count", idx_t, [P]),
    ("duckdb_prepared_statement_column_name", ctypes.c_char_p, [P, idx_t]),
    ("duckdb_prepared_statement_column_logical_type", P, [P, idx_t]),
    ("duckdb_bind_varchar_length", duckdb_state, [P, idx_t, ctypes.c_char_p, idx_t]),
    ("duckdb_bind_null", duckdb_state, [P, idx_t]),
    ("duckdb_execute_prepared", duckdb_state, [P, RP]),
    ("duckdb_execute_prepared_streaming", duckdb_state, [P, RP]),
    ("duckdb_fetch_chunk", P, [duckdb_result]),
    ("duckdb_data_chunk_get_size", idx_t, [P]),
    ("duckdb_data_chunk_get_vector", P, [P, idx_t]),
    ("duckdb_destroy_data_chunk", None, [ctypes.POINTER(P)]),
    ("duckdb_vector_get_data", P, [P]),
    ("duckdb_vector_get_validity", P, [P]),
    ("duckdb_extract_statements", idx_t, [P, ctypes.c_char_p, ctypes.POINTER(P)]),
    ("duckdb_prepare_extracted_statement", duckdb_state, [P, P, idx_t, ctypes.POINTER(P)]),
    ("duckdb_extract_statements_error", ctypes.c_char_p, [P]),
    ("duckdb_destroy_extracted", None, [ctypes.POINTER(P)]),
    ("duckdb_get_type_id", ctypes.c_int, [P]),
    ("duckdb_destroy_logical_type", None, [ctypes.POINTER(P)]),
    ("duckdb_logical_type_get_alias", P, [P]),
    ("duckdb_decimal_width", ctypes.c_uint8, [P]),
    ("duckdb_decimal_scale", ctypes.c_uint8, [P]),
    ("duckdb_list_type_child_type", P, [P]),
    ("duckdb_array_type_child_type", P, [P]),
    ("duckdb_array_type_array_size", idx_t, [P]),
    ("duckdb_map_type_key_type", P, [P]),
    ("duckdb_map_type_value_type", P, [P]),
    ("duckdb_struct_type_child_count", idx_t, [P]),
    ("duckdb_struct_type_child_name", P, [P, idx_t]),
    ("duckdb_struct_type_child_type", P, [P, idx_t]),
    ("duckdb_union_type_member_count", idx_t, [P]),
    ("duckdb_union_type_member_name", P, [P, idx_t]),
    ("duckdb_union_type_member_type", P, [P, idx_t]),
    ("duckdb_enum_dictionary_size", ctypes.c_uint32, [P]),
    ("duckdb_enum_dictionary_value", P, [P, idx_t]),
    ("duckdb_add_replacement_scan", None, [P, REPLACEMENT_CALLBACK, P, P]),
    ("duckdb_appender_create_ext", duckdb_state, [P, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                                  ctypes.POINTER(P)]),
    ("duckdb_appender_error", ctypes.c_char_p, [P]),
    ("duckdb_appender_end_row", duckdb_state, [P]),
    ("duckdb_appender_close", duckdb_state, [P]),
    ("duckdb_appender_destroy", duckdb_state, [ctypes.POINTER(P)]),
    ("duckdb_append_null", duckdb_state, [P]),
    ("duckdb_append_bool", duckdb_state, [P, ctypes.c_bool]),
    ("duckdb_append_int8", duckdb_state, [P, ctypes.c_int8]),
    ("duckdb_append_int16", duckdb_state, [P, ctypes.c_int16]),
    ("duckdb_append_int32", duckdb_state, [P, ctypes.c_int32]),
    ("duckdb_append_int64", duckdb_state, [P, ctypes.c_int64]),
    ("duckdb_append_uint8", duckdb_state, [P, ctypes.c_uint8]),
    ("duckdb_append_uint16", duckdb_state, [P, ctypes.c_uint16]),
    ("duckdb_append_uint32", duckdb_state, [P, ctypes.c_uint32]),
    ("duckdb_append_uint64", duckdb_state, [P, ctypes.c_uint64]),
    ("duckdb_append_float", duckdb_state, [P, ctypes.c_float]),
    ("duckdb_append_double", duckdb_state, [P, ctypes.c_double]),
    ("duckdb_append_date", duckdb_state, [P, duckdb_date]),
    ("duckdb_append_timestamp", duckdb_state, [P, duckdb_timestamp]),
    ("duckdb_append_interval", duckdb_state, [P, duckdb_interval]),
    ("duckdb_append_varchar_length", duckdb_state, [P, ctypes.c_char_p, idx_t]),
    ("duckdb_append_blob", duckdb_state, [P, ctypes.c_char_p, idx_t]),
    ("duckdb_append_value", duckdb_state, [P, P]),
    ("duckdb_create_timestamp_tz", P, [duckdb_timestamp]),
    ("duckdb_destroy_value", None, [ctypes.POINTER(P)]),
]


def library_path():
    # <bundle>/resources/veltrane-python-path/_veltrane_internal/veltrane_lib/ -> <bundle>/libduckdb.so
    here = os.path.dirname(os.path.realpath(__file__))
    return os.path.normpath(os.path.join(here, "..", "..", "..", "..", "libduckdb.so"))


def guard_path():
    return os.path.join(os.path.dirname(library_path()), "libveltrane_duckdb_file_guard.so")


_lib = None
_guard = None


def lib():
    """The loaded library, declared on first use (an import needs no DuckDB)."""
    global _lib
    if _lib is None:
        # Its functions are bound at first call: binding them all up front
        # cost every worker's start milliseconds.
        path = library_path()
        loaded = ctypes.CDLL(path, mode=os.RTLD_LAZY)
        _install_guard(path)
        for name, restype, argtypes in _FUNCTIONS:
            fn = getattr(loaded, name)
            fn.restype = restype
            fn.argtypes = argtypes
        _lib = loaded
    return _lib


def _install_guard(path):
    global _guard
    guard = ctypes.CDLL(guard_path())
    guard.veltrane_guard_duckdb.restype = ctypes.c_int
    guard.veltrane_guard_duckdb.argtypes = [ctypes.c_char_p]
    guard.veltrane_refused_path.restype = ctypes.c_int
    guard.veltrane_refused_path.argtypes = [ctypes.c_uint, ctypes.c_char_p, ctypes.c_size_t]
    if guard.veltrane_guard_duckdb(path.encode("utf-8")) <= 0:
        raise OSError("The guard against special files could not be put in place in %s" % path)
    _guard = guard


def refused_paths():
    """The paths of the last few files the guard refused, the latest first."""
    if _guard is None:
        return []
    paths = []
    buf = ctypes.create_string_buffer(4096)
    while _guard.veltrane_refused_path(len(paths), buf, len(buf)):
        paths.append(buf.value.decode("utf-8", "replace"))
    return paths


def take_string(ptr):
    """Copies and frees a char* that DuckDB allocated with duckdb_malloc."""
    if not ptr:
        return None
    try:
        return ctypes.string_at(ptr).decode("utf-8", errors="replace")
    finally:
        lib().duckdb_free(ptr)
