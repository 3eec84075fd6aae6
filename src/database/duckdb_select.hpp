// The select command on a DuckDB connection: one result event named by the
// operation id carrying a QueryResult. Kept results never pass through the
// application: the worker writes the whole result to the operation's Parquet
// file, and the row count and the first rows (up to the limits other engines'
// events keep, result_delivery.hpp) are read back from that file through the
// same client, with the column casts the worker supplies.
//
// The count and the first rows are read through `read_back` (the embedded
// connection, or the select's own client). The client's mutex is held for
// the whole select, the event included, so two selects on one client never
// interleave; the reader's mutex is taken after it, for the read-back only.
// Nothing is emitted unless every step succeeded, and a write that failed or
// was cancelled leaves no file.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime/cancellation_token.hpp"
#include "core/runtime/runtime.hpp"
#include "database/duckdb_client.hpp"
#include "database/query_result.hpp"
#include "database/select_batches.hpp"
#include "db/directories.hpp"

namespace veltrane::shell {
class AppHandle;
}

namespace veltrane::database {

// The worker's error for a result file without rows (anything may follow).
inline constexpr const char* kDuckdbEmptyFileError =
    "Code: 636. DB::Exception: Cannot extract table structure from Native format file, file is empty";

// True for a GenericError whose text, trimmed, begins with the empty-file error.
bool duckdb_is_empty_file_error(const Error& e);

// The rows are moved into the event (nothing needs them after it).
runtime::awaitable<Result<void>> select_duckdb(shell::AppHandle& app, std::string query, DbRow bind_values,
                                               std::string operation_id, DuckdbHandle client, DuckdbHandle read_back,
                                               runtime::CancellationToken token, bool persist,
                                               db::QueryResultDir dir);

// The read-back queries over the result file at `path`.
std::string duckdb_count_query(const std::string& path);
// One item per (formatted column, column name) pair, up to the shorter list.
std::string duckdb_preview_query(const std::string& path, const std::vector<std::string>& formatted_columns,
                                 const std::vector<std::string>& column_names);
// The cast request: each column's position (quoted) with its type.
std::vector<QueryCacheTypeCastsColumnInput> duckdb_type_cast_request(const std::vector<std::string>& column_types);
// The count's text as an unsigned decimal (a leading "+" allowed).
Result<uint64_t> duckdb_parse_count(const std::optional<std::string>& text);

}  // namespace veltrane::database
