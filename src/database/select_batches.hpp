// What a driver select returns, and the row form shared by drivers and bind
// values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "arrow/record_batch.hpp"
#include "database/column_info.hpp"

namespace veltrane::database {

// One row of optional texts: a row read from a driver, or the bind values of a
// query (an absent value is SQL NULL).
using DbRow = std::vector<std::optional<std::string>>;

struct SelectBatches {
  std::vector<arrow::RecordBatchPtr> batches;  // in result order
  std::vector<ColumnInfo> columns;             // one per result column
};

}  // namespace veltrane::database
