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

// The result event's payload, the same value json::to_value gives (members
// in declaration order, invalid UTF-8 replaced as the JSON writer does), but
// built in place with the rows' texts moved into it: the writer's way goes
// through JSON text and parses it back.
inline nlohmann::ordered_json query_result_payload(QueryResult result) {
  using Json = nlohmann::ordered_json;
  const auto text = [](std::string& s) -> Json {
    if (!is_valid_utf8(s)) s = lossy_utf8(s);
    return Json(std::move(s));
  };
  Json::array_t columns;
  columns.reserve(result.columns.size());
  for (auto& c : result.columns) {
    Json column(Json::value_t::object);
    column["name"] = text(c.name);
    column["type"] = c.type ? text(*c.type) : Json();
    column["oid"] = c.oid ? Json(*c.oid) : Json();
    column["is_binary"] = c.is_binary;
    columns.emplace_back(std::move(column));
  }
  Json::array_t rows;
  rows.reserve(result.rows.size());
  for (auto& row : result.rows) {
    Json::array_t cells;
    cells.reserve(row.size());
    for (auto& cell : row) cells.emplace_back(cell ? text(*cell) : Json());
    rows.emplace_back(std::move(cells));
  }
  Json payload(Json::value_t::object);
  payload["operation_id"] = text(result.operation_id);
  payload["total_rows"] = result.total_rows;
  payload["rows_from"] = result.rows_from;
  payload["rows_to"] = result.rows_to;
  payload["columns"] = std::move(columns);
  payload["rows"] = std::move(rows);
  return payload;
}

}  // namespace veltrane::database
