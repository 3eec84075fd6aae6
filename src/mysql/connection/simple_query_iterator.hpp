// The rows of one MySQL result set as lists of optional text, and its
// columns as ColumnInfo records. Rows come either from a result stored on
// the client or streamed from the server as they are read (the connection
// is busy until the iterator is dropped; dropping it discards what is left).
//
// How a cell becomes text: BIT as binary digits padded to the column's
// length; binary blobs and strings as their bytes when UTF-8, else "0x" and
// lowercase hex; geometry as WKT without its SRID; anything else as its
// bytes, which must be UTF-8.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/string_builder.hpp"
#include "core/result.hpp"
#include "database/column_info.hpp"
#include "database/select_batches.hpp"
#include "mysql/connection/raw.hpp"

namespace veltrane::mysql {

struct ColumnEntry {
  std::string name;
  uint64_t length = 0;
  uint32_t field_type = 0;
  uint32_t flags = 0;
  bool is_binary = false;
};

// Receives "geometry error: <reader error>" when a geometry cell cannot be
// read. Installed by the app's set-up for crash reporting; without one the
// message is logged at error level.
using GeometryErrorReporter = std::function<void(const std::string& message)>;
void set_geometry_error_reporter(GeometryErrorReporter reporter);

// One GEOMETRY cell (a 4-byte SRID, then WKB) as WKT without its SRID. Under
// 4 bytes: "Invalid Geometry data: Big endian"; WKB the reader refuses:
// reported as above, then "Invalid Geometry data".
Result<std::string> geometry_cell_text(std::string_view bytes);

// A column whose flags hold a bit outside column_flags::kAccepted fails the
// whole result, naming the unknown bits.
Result<void> check_column_flags(uint32_t flags);

// One cell of a BIT column: the value's bytes as an unsigned big-endian
// number (of more than 8 bytes only the last 8 count) in binary digits,
// padded on the left with "0" to `length`.
std::string bit_cell_text(std::string_view bytes, uint64_t length);

class SimpleQueryIterator {
 public:
  // What dropping the iterator does with the connection's results after its
  // own: read and release them (a procedure's), or leave them to the caller
  // (a script's next statements).
  enum class Rest { Released, Left };

  // `mysql` is the connection the result came from. A streamed result
  // (mysql_use_result) reports a failure while rows arrive through it.
  static Result<SimpleQueryIterator> make(ResultHandle result, MYSQL* mysql, bool streamed,
                                          Rest rest = Rest::Released);

  SimpleQueryIterator(SimpleQueryIterator&& other) noexcept;
  SimpleQueryIterator& operator=(SimpleQueryIterator&&) = delete;
  SimpleQueryIterator(const SimpleQueryIterator&) = delete;
  ~SimpleQueryIterator();

  // The next row; nothing at the end; a DbError when a cell cannot be read
  // or the server failed while sending.
  Result<std::optional<database::DbRow>> next();
  // The same row's cells appended to `columns`, one builder per column: each
  // cell is copied once, from the library's row buffer into its builder.
  // Gives the bytes of text appended, or nothing at the end. After an error
  // the builders hold part of a row, so the caller drops them.
  Result<std::optional<size_t>> append_next(std::span<arrow::StringBuilder> columns);
  std::vector<database::ColumnInfo> columns() const;
  const std::vector<ColumnEntry>& fields() const { return fields_; }
  // The result's number of columns, as the library counts them.
  unsigned int field_count() const { return field_count_; }

 private:
  SimpleQueryIterator(std::vector<ColumnEntry> fields, ResultHandle result, unsigned int field_count, MYSQL* mysql,
                      bool streamed, Rest rest)
      : fields_(std::move(fields)),
        result_(std::move(result)),
        field_count_(field_count),
        mysql_(mysql),
        streamed_(streamed),
        rest_(rest) {}
  // The library's next row and its cells' lengths; no row at the end, or
  // the error that ended a streamed result early.
  Result<MYSQL_ROW> fetch(const unsigned long*& lengths);
  // A present cell's text: a view of its bytes when they are the text,
  // otherwise of `made`, which holds the text made from them.
  static Result<std::string_view> cell(const ColumnEntry& field, std::string_view bytes, std::string& made);
  void release();

  std::vector<ColumnEntry> fields_;
  ResultHandle result_;
  unsigned int field_count_ = 0;
  MYSQL* mysql_ = nullptr;
  bool streamed_ = false;
  Rest rest_ = Rest::Released;
  bool done_ = false;
};

}  // namespace veltrane::mysql
