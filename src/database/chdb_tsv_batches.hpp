// A streamed chDB select's output in the tab-separated chunk format
// (chdb_lib/tsv_output.hpp) read as it arrives into batches of nullable
// text columns, each handed to the sink once full: the column list from
// the two header lines, then one row a line. The texts, NULLs and errors are
// those the select's JSONCompactStrings output gives: a type's cells are
// unescaped by its rule and ClickHouse's NULL text is null; but a cell that
// is not UTF-8 keeps its bytes, as "0x" and their hex (binary_text), where
// the engine's JSON makes every run of such bytes one U+FFFD, so that two
// such values would read as one.
// Complete lines are read where they lie in the bytes fed; only a line cut
// by a piece's end is copied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/string_builder.hpp"
#include "chdb_lib/tsv_output.hpp"
#include "core/result.hpp"
#include "database/batched_query_result_reader.hpp"
#include "database/select_batches.hpp"

namespace veltrane::database {

class TsvBatcher {
 public:
  explicit TsvBatcher(BatchSink& sink, DecoderOptions options = {});

  // The next bytes of the output; the first failure ends the reading (later
  // calls give it again).
  Result<void> feed(std::string_view bytes);
  // The output has ended: the last rows go out, the document must be whole.
  Result<void> finish();

 private:
  // One line without its line feed; `readable` bytes may be read from its
  // start (the short-copy room of the builders).
  Result<void> line(std::string_view text, size_t readable);
  Result<void> header_line(std::string_view text);
  Result<void> row(std::string_view text, size_t readable);
  Result<void> flush_rows();
  Result<void> fail(Error e);

  BatchSink& sink_;
  DecoderOptions options_;
  std::string pending_;  // a line cut by the end of the bytes fed
  uint64_t lines_ = 0;
  std::vector<std::string> names_;
  std::vector<ColumnInfo> columns_;
  std::vector<chdb_lib::TsvCell> cells_;  // each column's rule
  std::vector<arrow::StringBuilder> builders_;
  std::string cell_;  // an unescaped or mended cell
  int64_t batch_rows_ = 0;
  uint64_t rows_ = 0;
  std::optional<Error> error_;
};

}  // namespace veltrane::database
