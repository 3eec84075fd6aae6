// Streaming Parquet file writer for record batches: each batch is cut into
// row groups of at most `max_row_group_length` rows (or fewer, when
// `max_row_group_bytes` is set and reached first); a row group is written
// to the file as soon as it is full, so only one row group is held in memory.
// Pages view the texts of the batches' arrays (see EncodedPage): the writer
// holds the arrays of a row group until it is written. A row group holding
// a huge value is written before write_batch returns.
// Batch columns are matched to the file schema by position; their names are
// not looked at. close() writes the footer; a writer dropped without close()
// leaves an incomplete file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arrow/parquet/column_chunk_writer.hpp"
#include "arrow/parquet/file_metadata.hpp"
#include "arrow/parquet/file_sink.hpp"
#include "arrow/parquet/writer_properties.hpp"
#include "arrow/record_batch.hpp"
#include "arrow/schema.hpp"
#include "core/result.hpp"

namespace veltrane::arrow::parquet {

class FileWriter {
 public:
  // Starts the file. The footer's key-value metadata holds the Arrow schema
  // under "ARROW:schema" (see ipc_schema.hpp), then `key_value_metadata`.
  static Result<std::unique_ptr<FileWriter>> open(FileSink sink, SchemaPtr schema,
                                                  WriterProperties properties = {},
                                                  std::vector<KeyValue> key_value_metadata = {});

  Result<void> write_batch(const RecordBatch& batch);
  // Flushes the last row group and writes the footer, then closes the file.
  Result<void> close();

 private:
  FileWriter(FileSink sink, SchemaPtr schema, WriterProperties properties, std::vector<KeyValue> key_value_metadata)
      : sink_(std::move(sink)),
        schema_(std::move(schema)),
        properties_(std::move(properties)),
        key_value_metadata_(std::move(key_value_metadata)) {}

  Result<void> flush_row_group();
  bool row_group_full_by_bytes() const;

  FileSink sink_;
  SchemaPtr schema_;
  WriterProperties properties_;
  std::vector<KeyValue> key_value_metadata_;
  std::vector<std::unique_ptr<ColumnChunkWriter>> columns_;
  int64_t row_group_rows_ = 0;
  std::vector<ArrayPtr> held_;  // the arrays the open row group's pages view
  std::vector<RowGroup> row_groups_;
  int64_t total_rows_ = 0;
  bool closed_ = false;
};

}  // namespace veltrane::arrow::parquet
