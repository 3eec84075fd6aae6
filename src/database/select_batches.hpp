// What a driver select returns, the receiver of a select that streams, and
// the row form shared by drivers and bind values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "arrow/record_batch.hpp"
#include "core/result.hpp"
#include "database/column_info.hpp"

namespace veltrane::database {

// One row of optional texts: a row read from a driver, or the bind values of a
// query (an absent value is SQL NULL).
using DbRow = std::vector<std::optional<std::string>>;

struct SelectBatches {
  std::vector<arrow::RecordBatchPtr> batches;  // in result order
  std::vector<ColumnInfo> columns;             // one per result column
};

// Takes a select's result as the driver reads it: the columns once, then
// every batch in result order, each as soon as it is built. An error from
// the sink ends the select with that error.
//
// A script's result is its last statement's, known to be the last only at
// the script's end: a driver streams each statement's rows and, when another
// statement's result follows, calls `on_restart`, after which the columns
// and batches start again. A sink that cannot start over refuses.
class BatchSink {
 public:
  virtual ~BatchSink() = default;
  virtual Result<void> on_columns(const std::vector<ColumnInfo>& columns) = 0;
  virtual Result<void> on_batch(arrow::RecordBatchPtr batch) = 0;
  virtual Result<void> on_restart() { return Error::generic("This result cannot start over"); }
  // The statement has gone to the engine and the rows follow later: work
  // that needs no rows may be done meanwhile. Not every driver calls it.
  virtual void on_statement_sent() {}
};

// Keeps the whole result.
class CollectingSink final : public BatchSink {
 public:
  Result<void> on_columns(const std::vector<ColumnInfo>& columns) override {
    result.columns = columns;
    return ok();
  }
  Result<void> on_batch(arrow::RecordBatchPtr batch) override {
    result.batches.push_back(std::move(batch));
    return ok();
  }
  Result<void> on_restart() override {
    result = SelectBatches{};
    return ok();
  }

  SelectBatches result;
};

}  // namespace veltrane::database
