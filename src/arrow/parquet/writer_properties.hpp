// Settings of the Parquet writer. The defaults are the usual writer defaults:
// no compression, row groups of at most 1,048,576 rows, data and dictionary
// pages of at most 1 MiB (data pages of at most 20,000 rows), dictionary
// encoding on, statistics per page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "arrow/parquet/file_metadata.hpp"

namespace veltrane::arrow::parquet {

struct WriterProperties {
  int64_t max_row_group_length = 1024 * 1024;
  // A row group is also closed once its columns hold this many bytes
  // (checked after each batch's slice); 0 leaves only the row limit.
  size_t max_row_group_bytes = 0;
  // A data page is closed before it would grow past this; a page holding a
  // single larger value is the only one that exceeds it.
  size_t data_page_size = 1024 * 1024;
  // A data page is also closed at this many rows: short values would
  // otherwise keep a page's levels and indices (4 bytes a row each) growing
  // far past the page's own bytes.
  int64_t max_rows_per_page = 20'000;
  // When the dictionary's plain encoding would outgrow this, the column
  // chunk falls back to plain encoding for its remaining values.
  size_t dictionary_page_size_limit = 1024 * 1024;
  bool dictionary_enabled = true;
  // When set, a column chunk whose first `dictionary_probe_values` values are
  // nearly all distinct (more than 9 in 10) gives the dictionary up and is
  // written plain: hashing every value would buy almost no space. The
  // column's later chunks then start plain.
  bool dictionary_gives_up_when_distinct = false;
  size_t dictionary_probe_values = 4096;
  bool statistics_enabled = true;
  // Uncompressed pages past the dictionary view their texts in the caller's
  // arrays, which are held until the row group is written; a row group with
  // a value of at least this many bytes is written before the write call
  // returns, so that a huge cell is not held longer (0: none is).
  size_t viewed_value_size = 8u << 20;
  // How page bodies are compressed (the headers never are).
  CompressionCodec compression = CompressionCodec::Uncompressed;
  // Min/max values longer than this are left out of the statistics (the
  // null count stays), so a huge text is not copied into every header.
  size_t max_statistics_size = 4096;
  std::string created_by = "veltrane";
};

}  // namespace veltrane::arrow::parquet
