/*
 * Turns the streamed tab-separated output into batches of text columns, line by line. feed cuts
 * the bytes into lines, and line sends the first two to header_line and the later ones to row. The
 * header has to come first, because it sets up columns_, cells_ and builders_, which row indexes
 * by position. flush_rows hands the gathered rows on when a batch is full and once more from
 * finish. A failure met on the way is kept in error_.
 */
#include "database/chdb_tsv_batches.hpp"

#include <cstring>
#include <utility>

#include "arrow_json_writer.hpp"
#include "core/utf8.hpp"
#include "database/output_lines.hpp"
#include "pg/connection/copy_text.hpp"

namespace veltrane::database {

namespace {

Error unexpected(const std::string& why) { return Error::generic("Unexpected reply from chdb: " + why); }

constexpr std::string_view kNull = "\\N";

}  // namespace

TsvBatcher::TsvBatcher(BatchSink& sink, DecoderOptions options) : sink_(sink), options_(options) {}

// The stored error makes later feed and finish calls return before they touch the half-built
// state.
Result<void> TsvBatcher::fail(Error e) {
  error_ = e;
  return e;
}

Result<void> TsvBatcher::feed(std::string_view bytes) {
  if (error_) return *error_;
  return feed_lines(pending_, bytes, [this](std::string_view text, size_t readable) { return line(text, readable); });
}

Result<void> TsvBatcher::line(std::string_view text, size_t readable) {
  // The count is raised before header_line runs, so that method sees lines_ as 1 for the names and
  // 2 for the types.
  if (lines_++ < 2) return header_line(text);
  return row(text, readable);
}

Result<void> TsvBatcher::header_line(std::string_view text) {
  std::vector<std::string> fields;
  bool escapes = true;
  pg::for_each_tab_separated(text, [&](std::string_view field) {
    cell_.clear();
    escapes = escapes && chdb_lib::tsv_unescape(field, cell_);
    fields.push_back(lossy_utf8_runs(cell_));
  });
  if (!escapes) return fail(unexpected("malformed header"));
  if (lines_ == 1) {
    names_ = std::move(fields);
    return ok();
  }
  if (fields.size() != names_.size()) return fail(unexpected("the header's names and types differ in number"));
  // The rule is looked up by the type's text, so the lookup and its error message must come before
  // fields[i] is moved into the column.
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto cell = chdb_lib::tsv_cell_of(fields[i]);
    if (!cell) return fail(unexpected("a column of type " + fields[i] + " in the chunk format"));
    cells_.push_back(*cell);
    columns_.push_back(ColumnInfo{std::move(names_[i]), std::move(fields[i]), std::nullopt, false});
  }
  names_.clear();
  builders_ = std::vector<arrow::StringBuilder>(columns_.size());
  for (auto& b : builders_) b.reserve(options_.batch_size);
  // The sink learns the columns before any row is read, so a result without rows still delivers
  // them.
  auto taken = sink_.on_columns(columns_);
  if (!taken) return fail(taken.error());
  return ok();
}

Result<void> TsvBatcher::row(std::string_view text, size_t readable) {
  // Most lines hold no escape and only UTF-8: their cells are views.
  const bool escapes = std::memchr(text.data(), '\\', text.size()) != nullptr;
  const bool valid = is_valid_utf8(text);
  const char* const limit = text.data() + readable;
  size_t column = 0;
  bool malformed = false;
  pg::for_each_tab_separated(text, [&](std::string_view field) {
    // Surplus cells are only counted, which keeps builders_ in range and lets the error below give
    // the real number.
    if (column >= builders_.size()) {
      ++column;
      return;
    }
    auto& builder = builders_[column];
    std::string_view cell = field;
    if (escapes) {
      // The bare null mark is tested before unescaping and for either cell rule; a line without a
      // backslash cannot contain it.
      if (field == kNull) {
        builder.append_null();
        ++column;
        return;
      }
      if (cells_[column] == chdb_lib::TsvCell::Escaped && field.find('\\') != std::string_view::npos) {
        cell_.clear();
        malformed = malformed || !chdb_lib::tsv_unescape(field, cell_);
        cell = cell_;
      }
    }
    // Bytes that are no text keep every byte, so that two such values
    // never become one.
    if (!valid && !is_valid_utf8(cell)) {
      // cell may already be a view of cell_, so the hex is built in a separate string before cell_
      // is overwritten.
      std::string bytes = binary_text(cell);
      cell_ = std::move(bytes);
      cell = cell_;
    }
    if (cell == kClickhouseNullText) {
      builder.append_null();
    } else if (cell.data() == field.data()) {
      builder.append(cell, static_cast<size_t>(limit - cell.data()));
    } else {
      builder.append(cell);
    }
    ++column;
  });
  // The builders may hold part of this row by now, but the stored error keeps finish from sending
  // them.
  if (malformed) return fail(unexpected("malformed row " + std::to_string(rows_)));
  if (column != builders_.size()) {
    return fail(unexpected("row " + std::to_string(rows_) + " has " + std::to_string(column) + " cells for " +
                           std::to_string(builders_.size()) + " columns"));
  }
  // Raised only after the checks, so error messages number the rows from 0.
  ++rows_;
  ++batch_rows_;
  if (options_.batch_full(static_cast<size_t>(batch_rows_), text_bytes(builders_))) return flush_rows();
  return ok();
}

Result<void> TsvBatcher::flush_rows() {
  // When the last row has just filled a batch, finish comes here with a count of 0 and no empty
  // batch goes out.
  if (batch_rows_ == 0) return ok();
  auto sent = send_text_batch(sink_, columns_, builders_, std::exchange(batch_rows_, 0), options_.batch_size);
  return sent ? ok() : fail(sent.error());
}

Result<void> TsvBatcher::finish() {
  if (error_) return *error_;
  // An unfinished names line leaves lines_ at 0 but pending_ filled, which counts as a cut header
  // and not as no output.
  if (lines_ < 2) return fail(unexpected(lines_ == 0 && pending_.empty() ? "no output" : "the output ends inside its header"));
  if (!pending_.empty()) return fail(unexpected("the output ends inside a row"));
  return flush_rows();
}

}  // namespace veltrane::database
