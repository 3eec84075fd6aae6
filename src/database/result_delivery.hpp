// The rows a kept result's event carries (the result stream,
// result_stream.hpp, and DuckDB's select, duckdb_select.hpp), and the check
// of the operation id both name their result event by.
#pragma once

#include <cstddef>
#include <string>

#include "core/plain_id.hpp"
#include "core/result.hpp"

namespace veltrane::database {

// Rows a kept result's event carries at most, and the text of their cells.
// The byte bound matches a driver batch: the event then never holds more
// than one batch's worth, and at 100 KB a cell its 80 rows still fill the
// page's first 50.
inline constexpr size_t kCarriedRowsLimit = 1000;
inline constexpr size_t kCarriedBytesLimit = 8u << 20;

// Text a result held whole may carry: a streamed result without a file
// (result_stream.hpp) in its one event, and `select_internal`'s answer. Both
// are copied several times on their way to the page, so a larger one is
// refused.
inline constexpr size_t kUnkeptBytesLimit = 256u << 20;

// The text of a result held whole, counted against kUnkeptBytesLimit. Once
// past it nothing more is kept, but the statement is read to its end (its
// rows dropped): a data-changing statement then surely took effect, which
// the error says, rather than being stopped at some row that decides
// nothing.
class UnkeptBound {
 public:
  // Whether `bytes` more of text still fit; false from the first that does not.
  bool take(size_t bytes) {
    if (!overflowed_ && bytes <= kUnkeptBytesLimit - held_) {
      held_ += bytes;
      return true;
    }
    overflowed_ = true;
    return false;
  }
  bool overflowed() const { return overflowed_; }
  void reset() { *this = UnkeptBound(); }
  // `advice` follows the common text, after a space when given.
  static Error error(const std::string& advice = {}) {
    std::string text = "The statement ran, but its rows are too large to show: their cells hold more than " +
                       std::to_string(kUnkeptBytesLimit >> 20) + " MiB of text.";
    if (!advice.empty()) text += " " + advice;
    return Error::generic(text);
  }

 private:
  size_t held_ = 0;
  bool overflowed_ = false;
};

// The operation id names the result event: only a plain id is taken.
inline Result<void> check_operation_id(const std::string& id) {
  if (!is_plain_id(id)) return Error::generic("Invalid operation id: " + id);
  return ok();
}

}  // namespace veltrane::database
