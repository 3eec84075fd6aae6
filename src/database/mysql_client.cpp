#include "database/mysql_client.hpp"

#include <charconv>
#include <utility>

#include "arrow/string_builder.hpp"
#include "arrow_json_writer.hpp"
#include "core/log/logger.hpp"
#include "database/batched_query_result_reader.hpp"
#include "database/serialize_error.hpp"

namespace veltrane::database {

namespace {

constexpr const char* kLogTarget = "veltrane::database::mysql_client";

// The rows of one result in text batches of up to 1,024 rows (or 8 MiB of
// text). Each row's cells go from the library's row buffer straight into the
// columns being built, each column's buffer sized from its bytes in the batch
// before, so it rarely grows; `collect_col` turns a column into its array.
class BatchedMysqlReader {
 public:
  BatchedMysqlReader(std::vector<ColumnInfo> columns, mysql::SimpleQueryIterator& rows, DecoderOptions options)
      : columns_(std::move(columns)),
        rows_(rows),
        options_(options),
        builders_(rows.field_count()),
        bytes_(rows.field_count(), 0) {
    reserve();
  }

  const std::vector<ColumnInfo>& columns() const { return columns_; }

  // Every batch to `sink` as soon as it is built, after the columns. A row
  // that fails ends the select; the batch it was part of is dropped.
  Result<void> stream_batches(BatchSink& sink) {
    VELTRANE_CHECK(sink.on_columns(columns_));
    size_t rows = 0;
    size_t text_bytes = 0;
    for (;;) {
      VELTRANE_TRY(bytes, rows_.append_next(builders_));
      if (!bytes) break;
      ++rows;
      text_bytes += *bytes;
      if (!options_.batch_full(rows, text_bytes)) continue;
      VELTRANE_CHECK(send_batch(sink, std::exchange(rows, 0)));
      text_bytes = 0;
    }
    if (rows == 0) return ok();
    return send_batch(sink, rows);
  }

  // One column of the batch being built, with one nullable text element per
  // row in row order; its builder starts over for the next batch.
  Result<arrow::ArrayPtr> collect_col(size_t column) {
    if (column >= builders_.size()) return Error::generic("Expected field to be defined but wasn't.");
    VELTRANE_TRY(array, builders_[column].finish());
    bytes_[column] = array->value_data().size();
    builders_[column].reserve(options_.batch_size, bytes_[column] + bytes_[column] / 8);
    return arrow::ArrayPtr(std::move(array));
  }

 private:
  Result<void> send_batch(BatchSink& sink, size_t rows) {
    std::vector<arrow::ArrayPtr> arrays;
    arrays.reserve(columns_.size());
    for (size_t c = 0; c < columns_.size(); ++c) {
      VELTRANE_TRY(array, collect_col(c));
      arrays.push_back(std::move(array));
    }
    VELTRANE_TRY(batch, build_text_batch(columns_, std::move(arrays), static_cast<int64_t>(rows)));
    return sink.on_batch(std::move(batch));
  }

  void reserve() {
    for (auto& builder : builders_) builder.reserve(options_.batch_size);
  }

  std::vector<ColumnInfo> columns_;
  mysql::SimpleQueryIterator& rows_;
  DecoderOptions options_;
  std::vector<arrow::StringBuilder> builders_;
  std::vector<size_t> bytes_;  // of each column in the batch before
};

// A statement's rows in batches of 1,024; no columns without a result set.
Result<void> stream_rows(mysql::SimpleQueryIterator* rows, BatchSink& sink) {
  if (!rows) return sink.on_columns({});
  BatchedMysqlReader reader(rows->columns(), *rows, DecoderOptions{1024});
  return reader.stream_batches(sink);
}

}  // namespace

Result<MysqlClient> MysqlClient::connect(const ConnectDetailsLoad& details, std::optional<std::string> password,
                                         bool use_tunnel, uint16_t local_port) {
  log::debug(kLogTarget, "MysqlClient establishing connection...");
  VELTRANE_TRY(connection,
               mysql::MysqlConnection::establish_with_params(details, std::move(password), use_tunnel, local_port));
  log::debug(kLogTarget, "MysqlClient connection established.");
  return MysqlClient(std::move(connection));
}

Result<SelectBatches> MysqlClient::select(const std::string& query, DbRow bind_values, bool no_prepared_statements) {
  CollectingSink sink;
  VELTRANE_CHECK(select_stream(query, std::move(bind_values), no_prepared_statements, sink));
  return std::move(sink.result);
}

Result<void> MysqlClient::select_stream(const std::string& query, DbRow bind_values, bool no_prepared_statements,
                                        BatchSink& sink) {
  if (no_prepared_statements && !bind_values.empty()) {
    return Error::generic("bind_values must be empty when no_prepared_statements is true");
  }
  if (no_prepared_statements) return stream_script(query, sink);
  VELTRANE_TRY(iterator, connection_.load(query, std::move(bind_values)));
  return stream_rows(iterator ? &*iterator : nullptr, sink);
}

Result<void> MysqlClient::stream_script(const std::string& script, BatchSink& sink) {
  // Only the last statement's result counts, and a statement is known to be
  // the last only once the one after it is asked for.
  VELTRANE_TRY(stream, connection_.multi_statement_load(script));
  for (bool first = true;; first = false) {
    VELTRANE_TRY(more, stream.next_statement());
    if (!more) return ok();
    if (!first) VELTRANE_CHECK(sink.on_restart());
    VELTRANE_CHECK(stream_rows(stream.rows(), sink));
  }
}

Result<std::optional<uint64_t>> MysqlClient::get_connection_id() {
  if (connection_id_) return connection_id_;
  VELTRANE_TRY(selected, select("SELECT CONNECTION_ID()", {}, false));
  auto rows = record_batches_to_json_list_rows(selected.batches);
  if (!rows) return serialize_error(rows.error().display());
  if (!rows->empty() && (*rows)[0].is_array() && !(*rows)[0].empty() && (*rows)[0][0].is_string()) {
    const auto& text = (*rows)[0][0].get_ref<const std::string&>();
    uint64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) connection_id_ = id;
  }
  return connection_id_;
}

Result<MySqlConnectionHolder> MySqlConnectionHolder::open(const ConnectDetailsLoad& details,
                                                          std::optional<std::string> password, bool use_tunnel,
                                                          uint16_t local_port) {
  VELTRANE_TRY(main, MysqlClient::connect(details, password, use_tunnel, local_port));
  // On failure `main` is dropped here, which closes its connection.
  VELTRANE_TRY(backup, MysqlClient::connect(details, std::move(password), use_tunnel, local_port));
  return MySqlConnectionHolder{std::make_shared<runtime::AsyncMutex<MysqlClient>>(std::move(main)),
                               std::make_shared<runtime::AsyncMutex<MysqlClient>>(std::move(backup))};
}

}  // namespace veltrane::database
