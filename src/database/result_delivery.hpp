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

// Text a streamed result without a file (result_stream.hpp) may carry in its
// one event: the event is copied several times on its way to the page, so a
// larger one is refused.
inline constexpr size_t kUnkeptBytesLimit = 256u << 20;

// The operation id names the result event: only a plain id is taken.
inline Result<void> check_operation_id(const std::string& id) {
  if (!is_plain_id(id)) return Error::generic("Invalid operation id: " + id);
  return ok();
}

}  // namespace veltrane::database
