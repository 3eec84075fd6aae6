// How result files are written: what the result stream uses and what the
// benchmarks measure.
#pragma once

#include "arrow/parquet/writer_properties.hpp"

namespace veltrane::database {

inline arrow::parquet::WriterProperties result_file_properties() {
  arrow::parquet::WriterProperties properties;
  // Row groups cut by rows as DuckDB cuts them, or earlier by the bytes they
  // hold: the writer holds a whole group, so its size is most of the memory
  // a select touches, every page of it first touched anew; the reader skips
  // whole groups when it pages deep into a result. Each group adds a few
  // dozen bytes a column to the footer, which every page read parses.
  properties.max_row_group_length = 122'880;
  properties.max_row_group_bytes = 4u << 20;
  properties.dictionary_gives_up_when_distinct = true;
  // Pages stay uncompressed, as result files have always been written; the
  // writer's codecs serve the benchmarks that weigh them (bench/parquet).
  properties.compression = arrow::parquet::CompressionCodec::Uncompressed;
  return properties;
}

}  // namespace veltrane::database
