// The result of one executed prepared statement. Creating the cursor reads
// the command to its end, so the connection is idle while its rows are
// read from the result.
#pragma once

#include "core/result.hpp"
#include "pg/connection/pg_result.hpp"
#include "pg/connection/raw.hpp"

namespace veltrane::pg {

class Cursor {
 public:
  static Result<Cursor> make(PgResult first, RawConnection& conn);

  const PgResult& result() const { return result_; }

 private:
  explicit Cursor(PgResult result) : result_(std::move(result)) {}
  PgResult result_;
};

}  // namespace veltrane::pg
