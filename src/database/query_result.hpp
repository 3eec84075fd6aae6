// QueryResult: the payload of a select's result event, named by the
// operation id. Carries the first rows (or all of them) as text cells and the
// size of the whole result. Header only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/utf8.hpp"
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

// The result event's payload, the same value json::to_value gives, but with
// the rows' texts moved into it: up to the event's limit of cells would
// otherwise be written out as JSON text and parsed back on the way.
inline nlohmann::ordered_json query_result_payload(QueryResult result) {
  using Json = nlohmann::ordered_json;
  auto rows = std::move(result.rows);
  result.rows.clear();
  Json payload = json::to_value<QueryResult, Json>(result);
  auto& out = payload.at("rows").get_ref<Json::array_t&>();
  out.reserve(rows.size());
  for (auto& row : rows) {
    Json::array_t cells;
    cells.reserve(row.size());
    for (auto& cell : row) {
      if (!cell) {
        cells.emplace_back(nullptr);
        continue;
      }
      // As the JSON writer does it.
      if (!is_valid_utf8(*cell)) *cell = lossy_utf8(*cell);
      cells.emplace_back(std::move(*cell));
    }
    out.emplace_back(std::move(cells));
  }
  return payload;
}

}  // namespace veltrane::database
