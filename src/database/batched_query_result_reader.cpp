#include "database/batched_query_result_reader.hpp"

namespace veltrane::database {

size_t row_text_bytes(const DbRow& row) {
  size_t bytes = 0;
  for (const auto& cell : row) bytes += cell ? cell->size() : 0;
  return bytes;
}

size_t text_bytes(std::span<const arrow::StringBuilder> columns) {
  size_t bytes = 0;
  for (const auto& column : columns) bytes += column.data_bytes();
  return bytes;
}

arrow::SchemaPtr text_schema(const std::vector<ColumnInfo>& columns) {
  std::vector<arrow::Field> fields;
  fields.reserve(columns.size());
  for (const auto& column : columns) fields.push_back(arrow::Field{column.name, arrow::utf8(), true});
  return std::make_shared<const arrow::Schema>(std::move(fields));
}

Result<arrow::RecordBatchPtr> build_text_batch(const std::vector<ColumnInfo>& columns,
                                               std::vector<arrow::ArrayPtr> arrays, int64_t num_rows) {
  return arrow::RecordBatch::make(text_schema(columns), std::move(arrays), num_rows);
}

Result<void> send_text_batch(BatchSink& sink, const std::vector<ColumnInfo>& columns,
                             std::span<arrow::StringBuilder> builders, int64_t num_rows, size_t batch_size) {
  std::vector<arrow::ArrayPtr> arrays;
  arrays.reserve(builders.size());
  for (auto& b : builders) {
    VELTRANE_TRY(array, b.finish());
    arrays.push_back(std::move(array));
    b.reserve(batch_size);
  }
  VELTRANE_TRY(batch, build_text_batch(columns, std::move(arrays), num_rows));
  return sink.on_batch(std::move(batch));
}

}  // namespace veltrane::database
