// QueryResult: the payload of a select's result event, named by the
// operation id. Carries the first rows (or all of them) as text cells and the
// size of the whole result. Header only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "database/column_info.hpp"
#include "shell/command_handler.hpp"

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

// The page's text of the payload of `result` (whose own rows are not used)
// carrying `rows`, each cell as query_result_payload spells a text cell made
// of it (null stays null, a string is itself, any other value its compact
// JSON text): the same text page_json_text gives, written straight from the
// cells so that a page of rows never becomes a second tree of values.
inline std::string query_result_page_text(QueryResult result, const std::vector<std::vector<nlohmann::json>>& rows) {
  result.rows.clear();
  std::string text = shell::page_json_text(query_result_payload(std::move(result)));
  // The rows are the payload's last member: `"rows":[]}` ends the text.
  text.resize(text.size() - 2);
  size_t cells = 0;
  for (const auto& row : rows) cells += row.size();
  text.reserve(text.size() + cells * 16 + rows.size() * 3 + 2);
  for (size_t r = 0; r < rows.size(); ++r) {
    text += r ? ",[" : "[";
    for (size_t c = 0; c < rows[r].size(); ++c) {
      if (c) text.push_back(',');
      const auto& cell = rows[r][c];
      if (cell.is_string()) {
        json::append_json_string_ascii(text, cell.get_ref<const std::string&>());
      } else if (auto spelled = json_value_to_string(cell)) {
        json::append_json_string_ascii(text, *spelled);
      } else {
        text += "null";
      }
    }
    text.push_back(']');
  }
  text += "]}";
  return text;
}

}  // namespace veltrane::database
