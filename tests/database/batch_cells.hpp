// The cells of a select's batches as rows of optional text, for comparing
// a result with a table of expected rows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "arrow/array.hpp"
#include "database/select_batches.hpp"

namespace veltrane::testing {

inline std::vector<database::DbRow> batch_cells(const database::SelectBatches& result) {
  std::vector<database::DbRow> rows;
  for (const auto& batch : result.batches) {
    for (int64_t i = 0; i < batch->num_rows(); ++i) {
      database::DbRow row;
      for (const auto& column : batch->columns()) {
        const auto& text = static_cast<const arrow::StringArray&>(*column);
        row.push_back(text.is_null(i) ? std::nullopt : std::optional<std::string>(std::string(text.value(i))));
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace veltrane::testing
