// chDB's each-row JSON output with its column list, read line by line: the
// select's batches from JSONCompactStringsEachRowWithProgress (the texts of
// JSONCompactStrings). Each statement's
// output, and each chunk of a streamed one, opens with a {"meta":[...]}
// line; then one {"row":[...]} line per row; the lines of progress, totals,
// extremes and the like are passed over, and an {"exception":...} line ends
// the reading with its text.
//
// The engine's JSON documents make every run of bytes that is not UTF-8 one
// U+FFFD, with no setting to stop it, so that two values would read as one;
// these forms keep the bytes. A cell whose text is not UTF-8 becomes "0x"
// and the hex of its bytes (binary_text), as on the tab-separated road: the
// bytes of a string, or the engine's text of any other value. Column names
// are made UTF-8 with U+FFFD, as the tab-separated header's are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "arrow/string_builder.hpp"
#include "chdb_lib/engine_api.hpp"
#include "core/result.hpp"
#include "database/batched_query_result_reader.hpp"
#include "database/select_batches.hpp"
#include "db/query_result_internal.hpp"

namespace veltrane::database {

inline constexpr std::string_view kChdbTextRowsFormat = "JSONCompactStringsEachRowWithProgress";

// The text rows into batches of nullable text columns, each handed to the
// sink once full; ClickHouse's NULL text is null. Complete lines are read
// where they lie in the bytes fed; only a line cut by a piece's end is
// copied.
class JsonRowsBatcher {
 public:
  explicit JsonRowsBatcher(BatchSink& sink, DecoderOptions options = {});

  // The next bytes of the output; the first failure ends the reading (later
  // calls give it again).
  Result<void> feed(std::string_view bytes);
  // The output has ended: the last rows go out, the last line must be whole.
  Result<void> finish();

 private:
  Result<void> line(std::string_view text);
  Result<void> on_meta(std::string_view value);
  Result<void> on_row(std::string_view list);
  Result<void> flush_rows();
  Result<void> fail(Error e);

  BatchSink& sink_;
  DecoderOptions options_;
  std::string pending_;  // a line cut by the end of the bytes fed
  bool any_output_ = false;
  std::optional<std::vector<ColumnInfo>> columns_;
  std::vector<arrow::StringBuilder> builders_;
  std::vector<std::string_view> row_cells_;  // the row being read, kept for its memory
  std::string mended_;                       // a row whose cells were not all UTF-8
  int64_t batch_rows_ = 0;
  uint64_t rows_ = 0;
  std::optional<Error> error_;
};

// A JSON value's type as the record reader names it in its errors.
std::string json_type_text(const nlohmann::json& v);

}  // namespace veltrane::database
