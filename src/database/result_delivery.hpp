// The rows a kept result's event carries (the result stream,
// result_stream.hpp, and DuckDB's select, duckdb_select.hpp).
#pragma once

#include <cstddef>

namespace veltrane::database {

// Rows a kept result's event carries at most, and the text of their cells.
// The byte bound matches a driver batch: the event then never holds more
// than one batch's worth, and at 100 KB a cell its 80 rows still fill the
// page's first 50.
inline constexpr size_t kCarriedRowsLimit = 1000;
inline constexpr size_t kCarriedBytesLimit = 8u << 20;

// Text a result without a file may carry in its one event: the event is
// copied several times on its way to the page, so a larger one is refused.
inline constexpr size_t kUnkeptBytesLimit = 256u << 20;

}  // namespace veltrane::database
