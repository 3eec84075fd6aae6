// Fields and schemas: the names, types and nullability of a record batch's
// columns, in column order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "arrow/data_type.hpp"

namespace veltrane::arrow {

// Field is declared with the types (nested types hold fields).

class Schema {
 public:
  Schema() = default;
  explicit Schema(std::vector<Field> fields) : fields_(std::move(fields)) {}

  size_t num_fields() const { return fields_.size(); }
  const Field& field(size_t i) const { return fields_.at(i); }
  const std::vector<Field>& fields() const { return fields_; }

  // Index of the first field with that name, or nothing.
  std::optional<size_t> field_index(const std::string& name) const;

  bool equals(const Schema& other) const;

 private:
  std::vector<Field> fields_;
};

using SchemaPtr = std::shared_ptr<const Schema>;

}  // namespace veltrane::arrow
