/*
 * Finds the columns and rows in a JSON document that arrives in arbitrary pieces, and turns the
 * rows into text batches for a sink. A character scanner tracks nesting and keeps its whole state
 * in fields, so a piece may end anywhere, even inside an escape. Where a value begins it may open
 * a capture; where the value ends, the captured text goes to the strict reader or straight into
 * the column builders. The column list must come before the rows, since it sizes the builders.
 * After the last piece, finish() has to be called to send the partly filled batch.
 */
#include "database/chdb_compact_strings.hpp"

#include <span>
#include <utility>

#include "arrow_json_writer.hpp"
#include "core/json/json.hpp"
#include "core/utf8.hpp"
#include "database/chdb_client.hpp"
#include "database/serialize_error.hpp"

namespace veltrane::database {

namespace {

// Deeper nesting than the strict reader takes is refused before it is held.
constexpr size_t kNestingLimit = 128;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Error unexpected(const std::string& why) { return Error::generic("Unexpected reply from chdb: " + why); }

Result<nlohmann::json> read_value(std::string_view text) {
  // Checked ahead of parsing, so bad bytes give this message and not one about the JSON.
  if (!is_valid_utf8(text)) return Error::generic("Not valid UTF-8");
  auto value = json::parse_value(text);
  if (!value) return unexpected(value.error().display());
  return value;
}

// A row of plain strings, as nearly every row is, read without the JSON
// reader: each cell a view into the row's text. False for anything else (an
// escape, a control character, a cell that is not a string, malformed text),
// which the reader then takes, with its own errors.
bool plain_text_row(std::string_view text, std::vector<std::string_view>& cells) {
  // The views are good only while the row's text stays in place, and after a false result the list
  // may be partly filled.
  cells.clear();
  const char* p = text.data();
  const char* const end = p + text.size();
  const auto skip_space = [&] {
    while (p != end && is_space(*p)) ++p;
  };
  const auto ends_here = [&] {
    ++p;
    skip_space();
    return p == end;
  };
  skip_space();
  if (p == end || *p != '[') return false;
  ++p;
  skip_space();
  if (p != end && *p == ']') return ends_here();
  for (;;) {
    if (p == end || *p != '"') return false;
    const char* const start = ++p;
    for (; p != end && *p != '"'; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      // The cast matters where char is signed: bytes of multi-byte UTF-8 would be negative there
      // and pass for control characters.
      if (c == '\\' || c < 0x20) return false;
    }
    if (p == end) return false;
    cells.emplace_back(start, static_cast<size_t>(p - start));
    ++p;
    skip_space();
    if (p == end) return false;
    if (*p == ']') return ends_here();
    if (*p != ',') return false;
    ++p;
    skip_space();
  }
}

}  // namespace

std::string json_type_text(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + v.dump();
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::array:
      return "sequence";
    // Signed, unsigned and floating values all land here; 5 gives: number `5`.
    default:
      return "number `" + v.dump() + "`";
  }
}

CompactStringsBatcher::CompactStringsBatcher(BatchSink& sink, DecoderOptions options)
    : sink_(sink), options_(options) {}

Result<void> CompactStringsBatcher::fail(Error e) {
  // Kept so that later calls to feed() and finish() return the same error without touching the
  // half-read state.
  error_ = e;
  return e;
}

Result<void> CompactStringsBatcher::feed(std::string_view bytes) {
  if (error_) return *error_;
  buf_.append(bytes);
  VELTRANE_CHECK(scan());
  // Keep only what a capture still needs.
  const size_t keep = keep_from_.value_or(pos_);
  // With 100 bytes held and a row begun at 80, the last 20 stay, pos_ goes from 100 to 20 and the
  // capture starts at 0. With no capture open the buffer empties.
  buf_.erase(0, keep);
  pos_ -= keep;
  if (keep_from_) keep_from_ = 0;
  return ok();
}

Result<void> CompactStringsBatcher::scan() {
  for (; pos_ < buf_.size(); ++pos_) {
    const char c = buf_[pos_];
    switch (mode_) {
      case Mode::String: {
        // Most of the output is text inside strings: jump to the next quote
        // or escape.
        const size_t stop = buf_.find_first_of("\"\\", pos_);
        if (stop == std::string::npos) {
          // A key can be split between two feeds and its first part is then dropped from the
          // buffer, so it is gathered in key_. Only keys of the top object are needed.
          if (in_key_ && levels_.size() == 1) key_.append(buf_, pos_, std::string::npos);
          // The loop's own increment then moves pos_ to the end.
          pos_ = buf_.size() - 1;
          continue;
        }
        if (in_key_ && levels_.size() == 1) key_.append(buf_, pos_, stop - pos_);
        pos_ = stop;
        if (buf_[pos_] == '\\') {
          // The next character is passed over whatever it is, so \" does not end the string, even
          // when the backslash was the last byte of a piece.
          mode_ = Mode::StringEscape;
          if (in_key_) key_.push_back('\\');
          continue;
        }
        mode_ = Mode::Between;
        if (in_key_) {
          in_key_ = false;
          if (levels_.size() == 1) member_ = std::move(key_);
          key_.clear();
        } else {
          VELTRANE_CHECK(value_end(pos_ + 1));
        }
        continue;
      }
      case Mode::StringEscape:
        mode_ = Mode::String;
        if (in_key_) key_.push_back(c);
        continue;
      case Mode::Bare:
        if (c != ',' && c != ']' && c != '}' && !is_space(c)) continue;
        mode_ = Mode::Between;
        // A number or word has no closing mark, so the value stops before this character: in [12]
        // it ends at the bracket, which then closes the list below.
        VELTRANE_CHECK(value_end(pos_));
        break;  // the character that ended the value is read below
      case Mode::Between:
        break;
    }
    if (is_space(c)) continue;
    if (done_) {
      // Output given in chunks is one document per chunk.
      if (c != '{') return fail(unexpected("trailing characters"));
      if (!seen_data_) return fail(unexpected("no \"data\""));
      done_ = seen_data_ = false;
    }
    switch (c) {
      case '{':
      case '[':
        // Called before the push, as value_end is called after the pop, so both see the depth of
        // the enclosing container: 0 for the document, 1 for a member, 2 for a row.
        VELTRANE_CHECK(value_start(pos_, c));
        if (levels_.size() >= kNestingLimit) return fail(unexpected("recursion limit exceeded"));
        levels_.push_back(Level{c == '{', c == '{'});
        break;
      case '}':
      case ']':
        if (levels_.empty() || levels_.back().object != (c == '}')) return fail(unexpected("malformed JSON"));
        levels_.pop_back();
        VELTRANE_CHECK(value_end(pos_ + 1));
        break;
      case ',':
        if (levels_.empty()) return fail(unexpected("malformed JSON"));
        // Without this the next key would be read as a string value.
        if (levels_.back().object) levels_.back().expect_key = true;
        break;
      case ':':
        if (levels_.empty() || !levels_.back().object) return fail(unexpected("malformed JSON"));
        break;
      case '"':
        mode_ = Mode::String;
        if (!levels_.empty() && levels_.back().object && levels_.back().expect_key) {
          levels_.back().expect_key = false;
          in_key_ = true;
        } else {
          VELTRANE_CHECK(value_start(pos_, c));
        }
        break;
      default:
        VELTRANE_CHECK(value_start(pos_, c));
        mode_ = Mode::Bare;
        break;
    }
  }
  return ok();
}

Result<void> CompactStringsBatcher::value_start(size_t at, char first) {
  const size_t depth = levels_.size();
  if (depth == 0) {
    if (first != '{') return fail(unexpected("not a JSON object"));
    return ok();
  }
  if (depth == 1) {
    if (member_ == "meta") {
      capture_ = Capture::Meta;
      keep_from_ = at;
    } else if (member_ == "data") {
      if (!columns_) return fail(unexpected("no \"meta\""));
      if (seen_data_) return fail(unexpected("\"data\" given twice"));
      seen_data_ = true;
      // The list itself is not captured, as that would hold all the rows; its elements are
      // captured one at a time at depth 2. Anything else is captured whole so that the error can
      // name its type.
      if (first == '[') {
        in_data_ = true;
      } else {
        capture_ = Capture::BadData;
        keep_from_ = at;
      }
    }
    return ok();
  }
  if (depth == 2 && in_data_) {
    capture_ = Capture::Row;
    keep_from_ = at;
  }
  return ok();
}

Result<void> CompactStringsBatcher::value_end(size_t end) {
  const size_t depth = levels_.size();
  if (depth == 0) {
    done_ = true;
    return ok();
  }
  // Values inside "meta" also end at depth 2. In {"meta":[{"name":"a"}]} the inner object must
  // leave the capture open until the list ends at depth 1.
  if (depth > 2 || (depth == 2 && capture_ != Capture::Row)) return ok();
  const Capture capture = std::exchange(capture_, Capture::None);
  std::string_view text;
  if (keep_from_) text = std::string_view(buf_).substr(*keep_from_, end - *keep_from_);
  keep_from_.reset();
  if (depth == 2) return on_row(text);

  member_.clear();
  if (capture == Capture::Meta) {
    auto meta = read_value(text);
    if (!meta) return fail(meta.error());
    auto columns = column_infos_from_clickhouse_meta(*meta);
    if (!columns) return fail(columns.error());
    // A later document's equal list changes nothing: the builders may already hold rows of the
    // current batch.
    if (columns_) {
      if (*columns != *columns_) return fail(unexpected("the output's parts differ in their columns"));
      return ok();
    }
    columns_ = std::move(*columns);
    builders_ = std::vector<arrow::StringBuilder>(columns_->size());
    for (auto& b : builders_) b.reserve(options_.batch_size);
    // The sink learns the columns before any batch, and also when no row follows.
    auto taken = sink_.on_columns(*columns_);
    if (!taken) return fail(taken.error());
  } else if (capture == Capture::BadData) {
    auto data = read_value(text);
    if (!data) return fail(data.error());
    return fail(serialize_error("invalid type: " + json_type_text(*data) + ", expected a sequence"));
  } else if (in_data_) {
    // The rows go on in the next chunk's document, if any: the last batch
    // goes out at the end.
    in_data_ = false;
  }
  return ok();
}

Result<void> CompactStringsBatcher::on_row(std::string_view text) {
  const auto& columns = *columns_;
  // Too few cells is an error, while cells beyond the columns are ignored. Rows count from 0 over
  // the whole output, so a first row may read: row 0 has 2 cells for 3 columns.
  const auto short_row = [&](size_t cells) {
    return fail(unexpected("row " + std::to_string(rows_) + " has " + std::to_string(cells) + " cells for " +
                           std::to_string(columns.size()) + " columns"));
  };
  // The quick path below does not look at the encoding, so this covers it too.
  if (!is_valid_utf8(text)) return fail(Error::generic("Not valid UTF-8"));
  if (plain_text_row(text, row_cells_)) {
    if (row_cells_.size() < columns.size()) return short_row(row_cells_.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      if (row_cells_[i] == kClickhouseNullText) {
        builders_[i].append_null();
      } else {
        builders_[i].append(row_cells_[i]);
      }
    }
  } else {
    auto row = read_value(text);
    if (!row) return fail(row.error());
    if (!row->is_array()) {
      return fail(serialize_error("invalid type: " + json_type_text(*row) + ", expected a sequence"));
    }
    auto cells = clickhouse_rows_to_text_cells(std::span<const nlohmann::json>(&*row, 1));
    if (cells[0].size() < columns.size()) return short_row(cells[0].size());
    for (size_t i = 0; i < columns.size(); ++i) builders_[i].append_optional(cells[0][i]);
  }
  ++rows_;
  ++batch_rows_;
  // Tested only after every column has its cell, so the builders have equal lengths when sent.
  if (options_.batch_full(static_cast<size_t>(batch_rows_), text_bytes(builders_))) return flush_rows();
  return ok();
}

Result<void> CompactStringsBatcher::flush_rows() {
  if (batch_rows_ == 0) return ok();
  // The count is zeroed here, so finish() sends nothing more when the last row has just filled a
  // batch.
  auto sent = send_text_batch(sink_, *columns_, builders_, std::exchange(batch_rows_, 0), options_.batch_size);
  return sent ? ok() : fail(sent.error());
}

Result<void> CompactStringsBatcher::finish() {
  if (error_) return *error_;
  // Only the end of the output can end such a value. After a valid "meta", output stopping at
  // "data":5 thus reports the wrong type, not an unfinished document.
  if (mode_ == Mode::Bare) {
    mode_ = Mode::Between;
    VELTRANE_CHECK(value_end(buf_.size()));
  }
  // pos_ also returns to 0 when whitespace is dropped, so blank output counts as none; an opened
  // document leaves a level behind.
  if (!done_) return fail(unexpected(pos_ == 0 && levels_.empty() ? "no output" : "the output ends inside its document"));
  if (!columns_) return fail(unexpected("no \"meta\""));
  if (!seen_data_) return fail(unexpected("no \"data\""));
  return flush_rows();
}

}  // namespace veltrane::database
