// One row of a result: the result it lies in, shared with whatever handed
// the row out and with every other row of it, and its index there. The
// result is released with the last of them, so a row stays readable after
// the stream that produced it has moved on.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "pg/connection/pg_result.hpp"

namespace veltrane::pg {

class PgRow {
 public:
  PgRow(std::shared_ptr<const PgResult> result, size_t index) : result_(std::move(result)), index_(index) {}

  const PgResult& result() const { return *result_; }
  size_t index() const { return index_; }
  size_t num_fields() const { return result_->num_fields(); }

  // The cell's text bytes; none for SQL NULL or when libpq has no value.
  std::optional<std::string_view> get(size_t column) const {
    if (result_->is_null(index_, column)) return std::nullopt;
    return result_->value(index_, column);
  }

 private:
  std::shared_ptr<const PgResult> result_;
  size_t index_;
};

}  // namespace veltrane::pg
