// QueryResult: the payload of a select's result event, named by the
// operation id. Carries the first rows (or all of them) as text cells and the
// size of the whole result. Header only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "database/column_info.hpp"

namespace veltrane::database {

struct QueryResult {
  std::string operation_id;
  uint64_t total_rows = 0;  // rows of the whole result
  uint64_t rows_from = 0;   // index of the first carried row: always 0
  uint64_t rows_to = 0;     // number of carried rows
  std::vector<ColumnInfo> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;

  friend bool operator==(const QueryResult&, const QueryResult&) = default;
};
// Keys in member order.
VELTRANE_JSON_RECORD(QueryResult, operation_id, total_rows, rows_from, rows_to, columns, rows)

}  // namespace veltrane::database
