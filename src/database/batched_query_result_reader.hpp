// Batching of driver rows into record batches of nullable text columns,
// shared by the PostgreSQL, MySQL and SQLite drivers. A driver supplies its
// rows (`next_row`) and how one column of a batch of rows becomes a text
// array (`collect_col`); `next_batch` does the rest. A batch closes at
// `batch_size` rows or once its rows hold `batch_bytes` of text, so large
// cells do not make large batches; no batch is ever empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "arrow/record_batch.hpp"
#include "arrow/string_builder.hpp"
#include "core/result.hpp"
#include "database/column_info.hpp"
#include "database/select_batches.hpp"

namespace veltrane::database {

struct DecoderOptions {
  size_t batch_size = 1024;
  size_t batch_bytes = 8u << 20;

  bool batch_full(size_t rows, size_t bytes) const { return rows >= batch_size || bytes >= batch_bytes; }
};

// The bytes of text of a driver row, and of the columns being built.
size_t row_text_bytes(const DbRow& row);
size_t text_bytes(std::span<const arrow::StringBuilder> columns);

// The schema of a driver batch: one nullable Utf8 field per column, named by
// the column's name.
arrow::SchemaPtr text_schema(const std::vector<ColumnInfo>& columns);

// A batch of `num_rows` rows from one text array per column. Failures are
// ArrowError values.
Result<arrow::RecordBatchPtr> build_text_batch(const std::vector<ColumnInfo>& columns,
                                               std::vector<arrow::ArrayPtr> arrays, int64_t num_rows);

// The `num_rows` rows in `builders` (one per column) as a batch, handed to
// `sink`; each builder starts over with room for `batch_size` rows.
Result<void> send_text_batch(BatchSink& sink, const std::vector<ColumnInfo>& columns,
                             std::span<arrow::StringBuilder> builders, int64_t num_rows, size_t batch_size);

template <class Row>
class BatchedQueryResultReader {
 public:
  virtual ~BatchedQueryResultReader() = default;

  virtual const std::vector<ColumnInfo>& columns() const = 0;
  // The next row, nothing at the end, or the error that ends the select.
  virtual Result<std::optional<Row>> next_row() = 0;
  // One nullable text element per row, in row order.
  virtual Result<arrow::ArrayPtr> collect_col(const std::vector<Row>& rows, size_t column) = 0;

  // The next batch, or nothing once the rows are exhausted.
  Result<std::optional<arrow::RecordBatchPtr>> next_batch(const DecoderOptions& options) {
    if (exhausted_) return std::optional<arrow::RecordBatchPtr>();
    std::vector<Row> rows;
    rows.reserve(options.batch_size);
    size_t bytes = 0;
    while (!options.batch_full(rows.size(), bytes)) {
      auto row = next_row();
      if (!row) return std::move(row).error();
      if (!row->has_value()) {
        exhausted_ = true;
        break;
      }
      bytes += row_text_bytes(**row);
      rows.push_back(std::move(**row));
    }
    if (rows.empty()) return std::optional<arrow::RecordBatchPtr>();

    const auto& cols = columns();
    std::vector<arrow::ArrayPtr> arrays;
    arrays.reserve(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
      auto array = collect_col(rows, i);
      if (!array) return std::move(array).error();
      arrays.push_back(std::move(*array));
    }
    const auto num_rows = static_cast<int64_t>(rows.size());
    rows.clear();  // row handles go before the batch is built
    auto batch = build_text_batch(cols, std::move(arrays), num_rows);
    if (!batch) return std::move(batch).error();
    return std::optional<arrow::RecordBatchPtr>(std::move(*batch));
  }

  // Every remaining batch to `sink` as soon as it is built, after the columns.
  Result<void> stream_batches(BatchSink& sink, const DecoderOptions& options = {}) {
    VELTRANE_CHECK(sink.on_columns(columns()));
    for (;;) {
      auto batch = next_batch(options);
      if (!batch) return std::move(batch).error();
      if (!batch->has_value()) return ok();
      VELTRANE_CHECK(sink.on_batch(std::move(**batch)));
    }
  }

  // Every remaining batch, in order; on failure nothing built so far is kept.
  Result<std::vector<arrow::RecordBatchPtr>> collect_batches(const DecoderOptions& options = {}) {
    std::vector<arrow::RecordBatchPtr> batches;
    for (;;) {
      auto batch = next_batch(options);
      if (!batch) return std::move(batch).error();
      if (!batch->has_value()) return batches;
      batches.push_back(std::move(**batch));
    }
  }

 private:
  bool exhausted_ = false;
};

}  // namespace veltrane::database
