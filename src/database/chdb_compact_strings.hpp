// chDB's JSONCompactStrings output read as it arrives: the column list from
// "meta", then the rows of "data" in batches of 1,024 nullable text columns,
// each handed to the sink as soon as it is full. Only the text of the member
// or row being read and the batch being built are held, whatever the size of
// the output. Each row and the column list are read by the strict JSON
// reader; ClickHouse's NULL text becomes null; members other than "meta" and
// "data" are passed over. Errors are the ones the whole document would give.
// Output that comes in chunks is one document per chunk, one after another:
// each must give the same columns, and their rows follow on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "arrow/string_builder.hpp"
#include "chdb_lib/engine_api.hpp"
#include "core/result.hpp"
#include "database/batched_query_result_reader.hpp"
#include "database/chdb_client.hpp"
#include "database/select_batches.hpp"

namespace veltrane::database {

class CompactStringsBatcher {
 public:
  explicit CompactStringsBatcher(BatchSink& sink, DecoderOptions options = {});

  // The next bytes of the output; the first failure ends the reading (later
  // calls give it again).
  Result<void> feed(std::string_view bytes);
  // The output has ended: the last rows go out, the document must be whole.
  Result<void> finish();

 private:
  struct Level {
    bool object;
    bool expect_key;  // objects: a key comes next
  };
  enum class Mode { Between, String, StringEscape, Bare };
  enum class Capture { None, Meta, BadData, Row };

  Result<void> scan();
  Result<void> value_start(size_t at, char first);
  Result<void> value_end(size_t end);
  Result<void> on_row(std::string_view text);
  Result<void> flush_rows();
  Result<void> fail(Error e);

  BatchSink& sink_;
  DecoderOptions options_;

  // The text not yet passed over: from the start of a capture, if any.
  std::string buf_;
  size_t pos_ = 0;
  std::optional<size_t> keep_from_;  // start of the member or row being captured

  Mode mode_ = Mode::Between;
  std::vector<Level> levels_;
  bool in_key_ = false;  // the string being read is an object's key
  std::string key_;
  std::string member_;  // key of the top object's member being read
  Capture capture_ = Capture::None;
  bool in_data_ = false;  // inside the "data" list
  bool seen_data_ = false;
  bool done_ = false;  // the top-level value has ended

  std::optional<std::vector<ColumnInfo>> columns_;
  std::vector<arrow::StringBuilder> builders_;
  std::vector<std::string_view> row_cells_;  // the row being read, kept for its memory
  int64_t batch_rows_ = 0;
  uint64_t rows_ = 0;
  std::optional<Error> error_;
};

// A JSON value's type as the record reader names it in its errors.
std::string json_type_text(const nlohmann::json& v);

}  // namespace veltrane::database
