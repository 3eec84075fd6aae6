#include "arrow/record_batch.hpp"

#include <string>

namespace veltrane::arrow {

namespace {
Error invalid_argument(const std::string& what) {
  return ArrowError{"InvalidArgumentError", "Invalid argument error: " + what};
}
}  // namespace

Result<RecordBatchPtr> RecordBatch::make(SchemaPtr schema, std::vector<ArrayPtr> columns,
                                         std::optional<int64_t> num_rows) {
  if (!schema) return invalid_argument("a record batch needs a schema");
  if (columns.size() != schema->num_fields()) {
    return invalid_argument("number of columns(" + std::to_string(columns.size()) +
                            ") must match number of fields(" + std::to_string(schema->num_fields()) +
                            ") in schema");
  }
  if (!num_rows) {
    if (columns.empty()) return invalid_argument("must either specify a row count or at least one column");
    num_rows = columns.front() ? columns.front()->length() : 0;
  }
  if (*num_rows < 0) return invalid_argument("negative row count " + std::to_string(*num_rows));
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& field = schema->field(i);
    const auto& column = columns[i];
    if (!column) return invalid_argument("column '" + field.name + "' is missing");
    if (!column->type()->equals(*field.type)) {
      return invalid_argument("column types must match schema types, expected " + field.type->name() +
                              " but found " + column->type()->name() + " at column index " +
                              std::to_string(i));
    }
    if (column->length() != *num_rows) {
      return invalid_argument("all columns in a record batch must have the specified row count, column '" +
                              field.name + "' has " + std::to_string(column->length()) + " rows, expected " +
                              std::to_string(*num_rows));
    }
    if (!field.nullable && column->null_count() > 0) {
      return invalid_argument("column '" + field.name + "' is declared as non-nullable but contains null values");
    }
  }
  return RecordBatchPtr(new RecordBatch(std::move(schema), std::move(columns), *num_rows));
}

}  // namespace veltrane::arrow
