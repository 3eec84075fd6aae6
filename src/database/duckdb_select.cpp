#include "database/duckdb_select.hpp"

#include <charconv>
#include <string_view>

#include "core/ascii_trim.hpp"
#include "core/files/staged_file.hpp"
#include "core/log/logger.hpp"
#include "core/utf8.hpp"
#include "database/query_result_page_text.hpp"
#include "database/result_delivery.hpp"
#include "database/result_paths.hpp"
#include "shell/app_handle.hpp"

namespace veltrane::database {

namespace {

using runtime::awaitable;
using runtime::CancellationToken;

constexpr const char* kLogTarget = "veltrane::database::duckdb_client";

QueryResult empty_result(const std::string& operation_id) {
  QueryResult r;
  r.operation_id = operation_id;
  return r;
}

QueryResult from_rows(const std::string& operation_id, uint64_t total_rows, QueryResultJsonValueList rows) {
  QueryResult r;
  r.operation_id = operation_id;
  r.total_rows = total_rows;
  r.rows_to = rows.rows.size();
  r.columns = std::move(rows.columns);
  r.rows = std::move(rows.rows);
  return r;
}

// The kept path: the worker writes the file, the first rows come back from it.
awaitable<Result<QueryResult>> select_into_file(shell::AppHandle& app, const DuckDbClient& client,
                                                const DuckdbHandle& client_handle, const DuckdbHandle& read_back,
                                                std::string query, DbRow bind_values, const std::string& operation_id,
                                                CancellationToken token, db::QueryResultDir dir) {
  VELTRANE_CO_TRY(file, db::query_result_file_path(app, operation_id, dir));
  const std::string path = file.string();
  // The path travels inside a JSON request and an SQL literal.
  if (!is_valid_utf8(path)) co_return Error::generic("The result file path is not valid UTF-8: " + path);
  // DuckDB writes under a temporary name, renamed once the file is whole; a
  // FIFO or device at the path (which would hang the COPY or swallow it) is
  // refused before.
  VELTRANE_CO_TRY(staged, StagedFile::reserve(file));
  auto writing = client.select_to_file(std::move(query), std::move(bind_values), staged.path().string(), token);
  auto outcome = co_await std::move(writing);
  if (!outcome) {
    // A write that failed or was cancelled midway leaves a file without its
    // footer. The worker removes it too once DuckDB stops, but it may have
    // died, and a cancel is answered before it has stopped: DuckDB keeps
    // writing into the removed file, and nothing else opens the name.
    staged.discard();
    co_return outcome.error();
  }
  auto& written = *outcome;
  if (!written) co_return empty_result(operation_id);
  VELTRANE_CO_CHECK(staged.commit());

  // The select's client is already in use; another reader is taken after it.
  std::optional<DuckdbUse> reader_use;
  if (read_back != client_handle) reader_use = co_await use_duckdb(read_back);
  const DuckDbClient& reader = reader_use ? **reader_use : client;

  auto counting = reader.select_json_value_lists(duckdb_count_query(path), DbRow{}, token);
  auto counted = co_await std::move(counting);
  if (!counted) {
    if (duckdb_is_empty_file_error(counted.error())) co_return empty_result(operation_id);
    co_return counted.error();
  }
  std::optional<std::string> count_cell;
  if (!counted->rows.empty() && !counted->rows.front().empty()) count_cell = counted->rows.front().front();

  log::debug(kLogTarget, "Fetching batch from file");
  auto casting = duckdb_get_query_cache_type_casts(duckdb_type_cast_request(written->column_types));
  VELTRANE_CO_TRY(formatted, co_await std::move(casting));

  // Bounded as the other engines' first rows are; the page reads on from the file.
  auto previewing = reader.select_json_value_lists(duckdb_preview_query(path, formatted, written->columns), DbRow{},
                                                   token, kCarriedBytesLimit);
  VELTRANE_CO_TRY(preview, co_await std::move(previewing));
  VELTRANE_CO_TRY(total, duckdb_parse_count(count_cell));
  co_return from_rows(operation_id, total, std::move(preview));
}

}  // namespace

bool duckdb_is_empty_file_error(const Error& e) {
  return e.is(Error::Kind::GenericError) && ascii_trim(e.display()).starts_with(kDuckdbEmptyFileError);
}

std::string duckdb_count_query(const std::string& path) {
  return "SELECT count(*) FROM read_parquet(" + duckdb_literal(path) + ")";
}

std::string duckdb_preview_query(const std::string& path, const std::vector<std::string>& formatted_columns,
                                 const std::vector<std::string>& column_names) {
  std::string list;
  const size_t n = std::min(formatted_columns.size(), column_names.size());
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) list += ',';
    list += formatted_columns[i] + " AS " + ident(column_names[i]);
  }
  return "SELECT " + list + " FROM read_parquet(" + duckdb_literal(path) + ") LIMIT " + std::to_string(kCarriedRowsLimit);
}

std::vector<QueryCacheTypeCastsColumnInput> duckdb_type_cast_request(const std::vector<std::string>& column_types) {
  std::vector<QueryCacheTypeCastsColumnInput> out;
  out.reserve(column_types.size());
  for (size_t i = 0; i < column_types.size(); ++i) out.push_back({ident(std::to_string(i)), column_types[i]});
  return out;
}

Result<uint64_t> duckdb_parse_count(const std::optional<std::string>& text) {
  const auto refused = [&] {
    return Error::generic("Unexpected row count of the result file: " + (text ? *text : std::string("null")));
  };
  if (!text) return refused();
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front()))) return refused();
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return refused();
  return value;
}

awaitable<Result<void>> select_duckdb(shell::AppHandle& app, std::string query, DbRow bind_values,
                                      std::string operation_id, DuckdbHandle client, DuckdbHandle read_back,
                                      CancellationToken token, bool persist, db::QueryResultDir dir) {
  if (!read_back) read_back = client;
  auto using_client = use_duckdb(client);
  auto use = co_await std::move(using_client);
  if (!persist) {
    // A page's batch: its cells go from the worker's answer straight into the event's text.
    auto selecting = (*use)->select_rows(std::move(query), std::move(bind_values), std::move(token));
    VELTRANE_CO_TRY(data, co_await std::move(selecting));
    VELTRANE_CO_CHECK(check_operation_id(operation_id));
    QueryResult header = empty_result(operation_id);
    header.columns = duckdb_column_infos(data.columns, data.column_types);
    if (data.rows_text) {
      VELTRANE_CO_TRY(text, query_result_page_text(std::move(header), *data.rows_text));
      app.emit_text(operation_id, std::move(text));
    } else {
      header.total_rows = header.rows_to = data.rows.size();
      app.emit_text(operation_id, query_result_page_text(std::move(header), data.rows));
    }
    co_return ok();
  }
  auto selecting = select_into_file(app, **use, client, read_back, std::move(query), std::move(bind_values),
                                    operation_id, std::move(token), dir);
  auto result = co_await std::move(selecting);
  if (!result) co_return result.error();
  VELTRANE_CO_CHECK(check_operation_id(operation_id));
  app.emit(operation_id, query_result_payload(std::move(*result)));
  co_return ok();
}

}  // namespace veltrane::database
