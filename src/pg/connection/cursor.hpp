// The rows of one executed prepared statement, in order. Creating the cursor
// reads the command to its end, so the connection is idle while rows are
// being read.
#pragma once

#include <memory>
#include <optional>

#include "core/result.hpp"
#include "pg/connection/pg_result.hpp"
#include "pg/connection/raw.hpp"
#include "pg/connection/row.hpp"

namespace veltrane::pg {

class Cursor {
 public:
  static Result<Cursor> make(PgResult first, RawConnection& conn);

  std::optional<PgRow> next();
  const std::shared_ptr<const PgResult>& result() const { return result_; }

 private:
  explicit Cursor(std::shared_ptr<const PgResult> result) : result_(std::move(result)) {}
  std::shared_ptr<const PgResult> result_;
  size_t next_row_ = 0;
};

}  // namespace veltrane::pg
