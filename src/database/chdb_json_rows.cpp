#include "database/chdb_json_rows.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "arrow_json_writer.hpp"
#include "core/json/json.hpp"
#include "core/json/text_source.hpp"
#include "core/utf8.hpp"
#include "database/chdb_client.hpp"
#include "database/output_lines.hpp"
#include "database/serialize_error.hpp"

namespace veltrane::database {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

Error unexpected(const std::string& why) { return Error::generic("Unexpected reply from chdb: " + why); }

// One line of the output: {"KEY":VALUE}. The engine writes the key bare.
struct Line {
  std::string_view key;
  std::string_view value;
};

std::optional<Line> split_line(std::string_view text) {
  text = trimmed(text);
  if (text.size() < 5 || text.substr(0, 2) != "{\"" || text.back() != '}') return std::nullopt;
  const size_t key_end = text.find('"', 2);
  if (key_end == std::string_view::npos || key_end + 1 >= text.size() || text[key_end + 1] != ':') return std::nullopt;
  return Line{text.substr(2, key_end - 2), trimmed(text.substr(key_end + 2, text.size() - key_end - 3))};
}

Result<nlohmann::json> read_value(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return unexpected(value.error().display());
  return value;
}

Result<std::vector<ColumnInfo>> meta_columns(std::string_view value) {
  VELTRANE_TRY(meta, read_value(lossy_utf8_runs(value)));
  return column_infos_from_clickhouse_meta(meta);
}

Error exception_error(std::string_view value) {
  auto text = read_value(lossy_utf8_runs(value));
  if (text && text->is_string()) return Error::generic(text->get<std::string>());
  return unexpected("an exception without its text");
}

// The bytes of `token`, one JSON string whatever bytes it holds raw; false
// for a token that is no string.
bool string_bytes(std::string_view token, std::string& out) {
  json::TextSource source(token);
  try {
    source.eat_char();
    out = source.parse_str_bytes();
  } catch (const json::ReadFailure&) {
    return false;
  }
  return true;
}

// The end of the JSON string that opens at `at` (one past its closing quote),
// or none.
std::optional<size_t> string_end(std::string_view s, size_t at) {
  for (size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

// `list`, a JSON list as the engine writes a row, written to `out` with each
// element that is not UTF-8 in its place as the JSON string of binary_text:
// of a string's bytes, or of any other value's text. False for text that is
// no such list.
bool mend_cells(std::string_view list, std::string& out) {
  out.clear();
  size_t i = 0;
  const auto skip_space = [&] {
    while (i < list.size() && is_space(list[i])) ++i;
  };
  skip_space();
  if (i == list.size() || list[i] != '[') return false;
  out.push_back('[');
  ++i;
  skip_space();
  if (i < list.size() && list[i] == ']') {
    out.push_back(']');
    return trimmed(list.substr(i + 1)).empty();
  }
  std::string bytes;
  for (;;) {
    skip_space();
    const size_t start = i;
    int depth = 0;
    for (; i < list.size(); ++i) {
      const char c = list[i];
      if (c == '"') {
        auto end = string_end(list, i);
        if (!end) return false;
        i = *end - 1;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    if (i == list.size()) return false;
    const std::string_view cell = trimmed(list.substr(start, i - start));
    if (cell.empty()) return false;
    if (is_valid_utf8(cell)) {
      out.append(cell);
    } else {
      bytes.clear();
      const bool one_string = cell.front() == '"' && string_end(cell, 0) == cell.size();
      if (one_string) {
        if (!string_bytes(cell, bytes)) return false;
      } else {
        bytes.assign(cell);
      }
      // Hex digits need no escape.
      out += '"';
      out += binary_text(bytes);
      out += '"';
    }
    out.push_back(list[i]);
    if (list[i++] == ']') return trimmed(list.substr(i)).empty();
  }
}

// A row list made UTF-8 (mend_cells) when it is not; `buffer` holds a
// mended one.
Result<std::string_view> utf8_row(std::string_view list, std::string& buffer) {
  if (is_valid_utf8(list)) return list;
  if (!mend_cells(list, buffer)) return unexpected("a malformed row");
  return std::string_view(buffer);
}

// A row of plain strings, as nearly every row is, read without the JSON
// reader: each cell a view into the row's text. False for anything else (an
// escape, a control character, a cell that is not a string, malformed text),
// which the reader then takes, with its own errors.
bool plain_text_row(std::string_view text, std::vector<std::string_view>& cells) {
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

Error row_not_a_list(const nlohmann::json& row) {
  return serialize_error("invalid type: " + json_type_text(row) + ", expected a sequence");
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
    default:
      return "number `" + v.dump() + "`";
  }
}

JsonRowsBatcher::JsonRowsBatcher(BatchSink& sink, DecoderOptions options) : sink_(sink), options_(options) {}

Result<void> JsonRowsBatcher::fail(Error e) {
  error_ = e;
  return e;
}

Result<void> JsonRowsBatcher::feed(std::string_view bytes) {
  if (error_) return *error_;
  if (!bytes.empty()) any_output_ = true;
  return feed_lines(pending_, bytes, [this](std::string_view text, size_t) { return line(text); });
}

Result<void> JsonRowsBatcher::line(std::string_view text) {
  if (trimmed(text).empty()) return ok();
  const auto split = split_line(text);
  if (!split) return fail(unexpected("a line that is no member of the output"));
  if (split->key == "row") return on_row(split->value);
  if (split->key == "meta") return on_meta(split->value);
  if (split->key == "exception") return fail(exception_error(split->value));
  return ok();
}

Result<void> JsonRowsBatcher::on_meta(std::string_view value) {
  auto columns = meta_columns(value);
  if (!columns) return fail(columns.error());
  if (columns_) {
    // Every chunk, and every statement of a script, gives its column list.
    if (*columns != *columns_) return fail(unexpected("the output's parts differ in their columns"));
    return ok();
  }
  columns_ = std::move(*columns);
  builders_ = std::vector<arrow::StringBuilder>(columns_->size());
  for (auto& b : builders_) b.reserve(options_.batch_size);
  auto taken = sink_.on_columns(*columns_);
  if (!taken) return fail(taken.error());
  return ok();
}

Result<void> JsonRowsBatcher::on_row(std::string_view list) {
  if (!columns_) return fail(unexpected("no \"meta\""));
  const auto& columns = *columns_;
  const auto short_row = [&](size_t cells) {
    return fail(unexpected("row " + std::to_string(rows_) + " has " + std::to_string(cells) + " cells for " +
                           std::to_string(columns.size()) + " columns"));
  };
  auto text = utf8_row(list, mended_);
  if (!text) return fail(text.error());
  if (plain_text_row(*text, row_cells_)) {
    if (row_cells_.size() < columns.size()) return short_row(row_cells_.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      if (row_cells_[i] == kClickhouseNullText) {
        builders_[i].append_null();
      } else {
        builders_[i].append(row_cells_[i]);
      }
    }
  } else {
    auto row = read_value(*text);
    if (!row) return fail(row.error());
    if (!row->is_array()) return fail(row_not_a_list(*row));
    auto cells = clickhouse_rows_to_text_cells(std::span<const nlohmann::json>(&*row, 1));
    if (cells[0].size() < columns.size()) return short_row(cells[0].size());
    for (size_t i = 0; i < columns.size(); ++i) builders_[i].append_optional(cells[0][i]);
  }
  ++rows_;
  ++batch_rows_;
  if (options_.batch_full(static_cast<size_t>(batch_rows_), text_bytes(builders_))) return flush_rows();
  return ok();
}

Result<void> JsonRowsBatcher::flush_rows() {
  if (batch_rows_ == 0) return ok();
  auto sent = send_text_batch(sink_, *columns_, builders_, std::exchange(batch_rows_, 0), options_.batch_size);
  return sent ? ok() : fail(sent.error());
}

Result<void> JsonRowsBatcher::finish() {
  if (error_) return *error_;
  if (!trimmed(pending_).empty()) return fail(unexpected("the output ends inside a line"));
  if (!columns_) return fail(unexpected(any_output_ ? "no \"meta\"" : "no output"));
  return flush_rows();
}

}  // namespace veltrane::database
