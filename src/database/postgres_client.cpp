#include "database/postgres_client.hpp"

#include "arrow/string_builder.hpp"
#include "core/log/logger.hpp"
#include "core/utf8.hpp"
#include "database/batched_query_result_reader.hpp"
#include "pg/connection/builtin_type_names.hpp"

namespace veltrane::database {

namespace {

constexpr const char* kLogTarget = "veltrane::database::postgres_client";

class BatchedPgReader final : public BatchedQueryResultReader<pg::PgRow> {
 public:
  BatchedPgReader(std::vector<ColumnInfo> columns, pg::Cursor cursor)
      : columns_(std::move(columns)), cursor_(std::move(cursor)) {}

  const std::vector<ColumnInfo>& columns() const override { return columns_; }

  Result<std::optional<pg::PgRow>> next_row() override { return cursor_.next(); }

  Result<arrow::ArrayPtr> collect_col(const std::vector<pg::PgRow>& rows, size_t column) override {
    // Sized from the cell lengths so the value buffer never grows.
    size_t bytes = 0;
    for (const auto& row : rows) {
      if (column < row.num_fields()) {
        bytes += static_cast<size_t>(
            PQgetlength(row.result->get(), static_cast<int>(row.index), static_cast<int>(column)));
      }
    }
    arrow::StringBuilder builder;
    builder.reserve(rows.size(), bytes);
    for (const auto& row : rows) {
      if (column >= row.num_fields()) return Error::generic("Expected field to be defined but wasn't.");
      std::optional<std::string_view> value;
      if (!row.result->is_null(row.index, column)) value = row.result->value(row.index, column);
      if (!value) {
        builder.append_null();
        continue;
      }
      if (!is_valid_utf8(*value)) return Error::generic("Error reading column.");
      builder.append(*value);
    }
    VELTRANE_TRY(array, builder.finish());
    return arrow::ArrayPtr(std::move(array));
  }

 private:
  std::vector<ColumnInfo> columns_;
  pg::Cursor cursor_;
};

// The one-shot path: every row of the result in a single batch.
Result<SelectBatches> whole_result_batch(const pg::PgResult& result, std::vector<ColumnInfo> columns) {
  const size_t rows = result.num_rows();
  if (rows == 0) return SelectBatches{{}, std::move(columns)};
  std::vector<arrow::StringBuilder> builders(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    size_t bytes = 0;
    for (size_t r = 0; r < rows && c < result.num_fields(); ++r) {
      bytes += static_cast<size_t>(PQgetlength(result.get(), static_cast<int>(r), static_cast<int>(c)));
    }
    builders[c].reserve(rows, bytes);
  }
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c >= result.num_fields()) {
        return Error::generic("Expected field at row " + std::to_string(r) + ", col " + std::to_string(c) +
                              " but wasn't defined.");
      }
      std::optional<std::string_view> value;
      if (!result.is_null(r, c)) value = result.value(r, c);
      if (!value) {
        builders[c].append_null();
      } else if (is_valid_utf8(*value)) {
        builders[c].append(*value);
      } else {
        return Error::generic("Error reading UTF-8 string at row " + std::to_string(r) + ", col " +
                              std::to_string(c) + ".");
      }
    }
  }
  std::vector<arrow::ArrayPtr> arrays;
  arrays.reserve(builders.size());
  for (auto& builder : builders) {
    VELTRANE_TRY(array, builder.finish());
    arrays.push_back(std::move(array));
  }
  VELTRANE_TRY(batch, build_text_batch(columns, std::move(arrays), static_cast<int64_t>(rows)));
  return SelectBatches{{std::move(batch)}, std::move(columns)};
}

}  // namespace

std::vector<ColumnInfo> pg_column_infos(const pg::PgResult& result) {
  const auto& names = result.column_names();
  std::vector<ColumnInfo> columns;
  columns.reserve(result.num_fields());
  for (size_t i = 0; i < result.num_fields(); ++i) {
    ColumnInfo info;
    info.name = names[i] ? *names[i] : std::to_string(i);
    const Oid oid = PQftype(result.get(), static_cast<int>(i));
    if (auto name = pg::builtin_type_name(oid)) info.type = std::string(*name);
    info.oid = oid;
    info.is_binary = false;
    columns.push_back(std::move(info));
  }
  return columns;
}

Result<PostgresClient> PostgresClient::connect(const PostgresConnectDetails& details,
                                               const std::optional<std::string>& password,
                                               const std::optional<std::string>& sslpassword,
                                               std::optional<uint16_t> tunnel_port) {
  if (tunnel_port) {
    log::debug(kLogTarget, "PostgresClient: Using SSH tunnel port " + std::to_string(*tunnel_port));
  } else {
    log::debug(kLogTarget, "PostgresClient: No tunnel, using original host/port");
  }
  pg::ConnectParams params;
  params.database = details.database;
  params.host = tunnel_port ? std::string("127.0.0.1") : details.host;
  params.port = tunnel_port ? *tunnel_port : details.port;
  params.user = details.user;
  params.password = password;
  params.sslpassword = sslpassword;
  params.sslmode = details.sslmode;
  params.sslkey = details.sslkey;
  params.sslcert = details.sslcert;
  params.sslrootcert = details.sslrootcert;
  // Never the password or the SSL password.
  log::debug(kLogTarget, "PostgresClient: Connecting to " + params.host + ":" + std::to_string(params.port) +
                             " (database: " + params.database + ", user: " + params.user + ")");
  VELTRANE_TRY(connection, pg::PgConnection::establish_with_params(params));
  return PostgresClient(std::move(connection));
}

Result<SelectBatches> PostgresClient::select(const std::string& query, DbRow bind_values,
                                             bool no_prepared_statements) {
  if (no_prepared_statements) {
    VELTRANE_TRY(result, connection_.simple_query(query));
    return whole_result_batch(result, pg_column_infos(result));
  }
  VELTRANE_TRY(cursor, connection_.with_prepared_query(query, std::move(bind_values)));
  auto columns = pg_column_infos(*cursor.result());
  BatchedPgReader reader(columns, std::move(cursor));
  VELTRANE_TRY(batches, reader.collect_batches(DecoderOptions{1024}));
  return SelectBatches{std::move(batches), std::move(columns)};
}

Result<pg::CancelHandle> PostgresClient::pg_get_cancel() {
  auto cancel = connection_.raw().pg_get_cancel();
  if (!cancel) return Error::generic(cancel.error().display());
  return cancel;
}

Result<void> PostgresClient::finish_query(Result<pg::CancelHandle> outcome, bool cancel) {
  if (!outcome) return ok();
  pg::CancelHandle handle = std::move(*outcome);  // freed on every path
  if (!cancel) return ok();
  char error[256] = {0};
  if (PQcancel(handle.get(), error, sizeof error) != 1) {
    error[sizeof error - 1] = '\0';
    return Error::generic(lossy_utf8(error));
  }
  return ok();
}

}  // namespace veltrane::database
