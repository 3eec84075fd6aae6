// A record batch: a schema and one array per field, all of one length. Every
// driver hands its rows over in this form; result files and the JSON
// conversion read it. Batches are immutable and shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "arrow/array.hpp"
#include "arrow/schema.hpp"
#include "core/result.hpp"

namespace veltrane::arrow {

class RecordBatch;
using RecordBatchPtr = std::shared_ptr<const RecordBatch>;

class RecordBatch {
 public:
  // Checks that there is one column per field, that each column has the
  // field's type and `num_rows` elements, and that a non-nullable field holds
  // no null. `num_rows` may be left out when there is at least one column.
  // Failures are ArrowError values.
  static Result<RecordBatchPtr> make(SchemaPtr schema, std::vector<ArrayPtr> columns,
                                     std::optional<int64_t> num_rows = std::nullopt);

  const SchemaPtr& schema() const { return schema_; }
  int64_t num_rows() const { return num_rows_; }
  size_t num_columns() const { return columns_.size(); }
  const ArrayPtr& column(size_t i) const { return columns_.at(i); }
  const std::vector<ArrayPtr>& columns() const { return columns_; }

 private:
  RecordBatch(SchemaPtr schema, std::vector<ArrayPtr> columns, int64_t num_rows)
      : schema_(std::move(schema)), columns_(std::move(columns)), num_rows_(num_rows) {}

  SchemaPtr schema_;
  std::vector<ArrayPtr> columns_;
  int64_t num_rows_;
};

}  // namespace veltrane::arrow
