#include "arrow_json_writer.hpp"

#include <algorithm>

#include "core/log/logger.hpp"
#include "shell/crash_reporter.hpp"

namespace veltrane {

namespace {

constexpr const char* kLogTarget = "veltrane::arrow_json_writer";

Error json_error(const std::string& message) { return ArrowError{"JsonError", "Json error: " + message}; }

// Arrow's debug notation of a type: its name, parameters in parentheses.
std::string debug_notation(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::TypeId::Utf8:
      return "Utf8";
  }
  return type.name();
}

// A type without a rule: logged and reported as a warning (nothing is sent
// while crash reporting is off), then refused.
Error unsupported(const arrow::DataType& type, const char* where) {
  const std::string notation = debug_notation(type);
  const std::string message = std::string("Got unsupported data type in ") + where + ": " + notation;
  log::warn(kLogTarget, message);
  if (auto reporter = shell::crash_reporter()) reporter->send("warning", message);
  return json_error("data type " + notation + " not supported");
}

size_t total_rows(std::span<const arrow::RecordBatchPtr> batches) {
  size_t n = 0;
  for (const auto& b : batches) n += static_cast<size_t>(b->num_rows());
  return n;
}

}  // namespace

Result<void> set_column_for_json_list_rows(std::span<nlohmann::json> rows, const arrow::Array& column, size_t col_idx) {
  switch (column.type()->id()) {
    case arrow::TypeId::Utf8: {
      const auto& text = static_cast<const arrow::StringArray&>(column);
      const auto n = std::min(rows.size(), static_cast<size_t>(text.length()));
      for (size_t i = 0; i < n; ++i) {
        const auto slot = static_cast<int64_t>(i);
        rows[i][col_idx] = text.is_null(slot) ? nlohmann::json(nullptr) : nlohmann::json(std::string(text.value(slot)));
      }
      return ok();
    }
  }
  return unsupported(*column.type(), "set_column_for_json_list_rows");
}

Result<std::vector<nlohmann::json>> array_to_json_array(const arrow::Array& array) {
  switch (array.type()->id()) {
    case arrow::TypeId::Utf8: {
      const auto& text = static_cast<const arrow::StringArray&>(array);
      std::vector<nlohmann::json> out;
      out.reserve(static_cast<size_t>(text.length()));
      for (int64_t i = 0; i < text.length(); ++i) {
        out.push_back(text.is_null(i) ? nlohmann::json(nullptr) : nlohmann::json(std::string(text.value(i))));
      }
      return out;
    }
  }
  return unsupported(*array.type(), "array_to_json_array");
}

Result<void> set_column_for_json_rows(std::span<nlohmann::json> rows, size_t row_count, const arrow::Array& column,
                                      const std::string& col_name) {
  row_count = std::min(row_count, rows.size());
  // One-cell list rows, so that both row shapes share the per-type rules.
  std::vector<nlohmann::json> cells(row_count, nlohmann::json::array({nullptr}));
  VELTRANE_CHECK(set_column_for_json_list_rows(cells, column, 0));
  for (size_t i = 0; i < row_count; ++i) rows[i][col_name] = std::move(cells[i][0]);
  return ok();
}

Result<std::vector<nlohmann::json>> record_batches_to_json_list_rows(std::span<const arrow::RecordBatchPtr> batches) {
  const size_t total = total_rows(batches);
  const size_t width = batches.empty() ? 0 : batches.front()->num_columns();
  std::vector<nlohmann::json> rows(total, nlohmann::json(std::vector<nlohmann::json>(width, nullptr)));
  if (total == 0) return rows;
  size_t base = 0;
  for (const auto& batch : batches) {
    const auto n = static_cast<size_t>(batch->num_rows());
    std::span<nlohmann::json> part(rows.data() + base, n);
    // A batch wider than the first has no cells for its extra columns.
    const size_t columns = std::min(width, batch->num_columns());
    for (size_t j = 0; j < columns; ++j) VELTRANE_CHECK(set_column_for_json_list_rows(part, *batch->column(j), j));
    base += n;
  }
  return rows;
}

Result<std::vector<nlohmann::json>> record_batches_to_json_object_rows(std::span<const arrow::RecordBatchPtr> batches) {
  const size_t total = total_rows(batches);
  std::vector<nlohmann::json> rows(total, nlohmann::json::object());
  if (total == 0) return rows;
  const auto& names = batches.front()->schema();
  size_t base = 0;
  for (const auto& batch : batches) {
    const auto n = static_cast<size_t>(batch->num_rows());
    std::span<nlohmann::json> part(rows.data() + base, n);
    const size_t columns = std::min(names->num_fields(), batch->num_columns());
    for (size_t k = 0; k < columns; ++k) {
      VELTRANE_CHECK(set_column_for_json_rows(part, n, *batch->column(k), names->field(k).name));
    }
    base += n;
  }
  return rows;
}

TextCells row_to_text_cells(const nlohmann::json& row) {
  TextCells cells;
  if (!row.is_array()) return cells;
  cells.reserve(row.size());
  for (const auto& cell : row) cells.push_back(json_value_to_string(cell));
  return cells;
}

std::vector<TextCells> rows_to_text_cells(std::span<const nlohmann::json> rows) {
  std::vector<TextCells> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row_to_text_cells(row));
  return out;
}

std::vector<TextCells> clickhouse_rows_to_text_cells(std::span<const nlohmann::json> rows) {
  auto out = rows_to_text_cells(rows);
  for (auto& row : out) {
    for (auto& cell : row) {
      if (cell && *cell == kClickhouseNullText) cell.reset();
    }
  }
  return out;
}

TextRowMap object_row_to_text_map(const nlohmann::json& row) {
  TextRowMap out;
  if (!row.is_object()) return out;
  for (const auto& [name, value] : row.items()) out.insert_or_assign(name, json_value_to_string(value));
  return out;
}

TextRowMap paired_row_to_text_map(std::span<const std::string> names, const nlohmann::json& row) {
  TextRowMap out;
  if (!row.is_array()) return out;
  const size_t n = std::min(names.size(), row.size());
  for (size_t i = 0; i < n; ++i) out.insert_or_assign(names[i], json_value_to_string(row[i]));
  return out;
}

}  // namespace veltrane
