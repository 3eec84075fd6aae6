#include "database/mysql_client.hpp"

#include <charconv>

#include "arrow/string_builder.hpp"
#include "arrow_json_writer.hpp"
#include "core/log/logger.hpp"
#include "database/batched_query_result_reader.hpp"
#include "database/serialize_error.hpp"

namespace veltrane::database {

namespace {

constexpr const char* kLogTarget = "veltrane::database::mysql_client";

class BatchedMysqlReader final : public BatchedQueryResultReader<DbRow> {
 public:
  BatchedMysqlReader(std::vector<ColumnInfo> columns, mysql::SimpleQueryIterator& rows)
      : columns_(std::move(columns)), rows_(rows) {}

  const std::vector<ColumnInfo>& columns() const override { return columns_; }

  Result<std::optional<DbRow>> next_row() override {
    if (finished_) return std::optional<DbRow>();
    auto row = rows_.next();
    if (!row || !row->has_value()) finished_ = true;
    return row;
  }

  Result<arrow::ArrayPtr> collect_col(const std::vector<DbRow>& rows, size_t column) override {
    arrow::StringBuilder builder;
    size_t bytes = 0;
    for (const auto& row : rows) {
      if (column < row.size() && row[column]) bytes += row[column]->size();
    }
    builder.reserve(rows.size(), bytes);
    for (const auto& row : rows) {
      if (column >= row.size()) return Error::generic("Expected field to be defined but wasn't.");
      builder.append_optional(row[column]);
    }
    VELTRANE_TRY(array, builder.finish());
    return arrow::ArrayPtr(std::move(array));
  }

 private:
  std::vector<ColumnInfo> columns_;
  mysql::SimpleQueryIterator& rows_;
  bool finished_ = false;
};

// A statement's rows in batches of 1,024; no columns without a result set.
Result<void> stream_rows(mysql::SimpleQueryIterator* rows, BatchSink& sink) {
  if (!rows) return sink.on_columns({});
  BatchedMysqlReader reader(rows->columns(), *rows);
  return reader.stream_batches(sink, DecoderOptions{1024});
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
