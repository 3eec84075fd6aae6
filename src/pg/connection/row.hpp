// One row of a cursor: the shared result and the row's index. The result is
// released with the cursor and the last of its rows.
#pragma once

#include <memory>

#include "pg/connection/pg_result.hpp"

namespace veltrane::pg {

struct PgRow {
  std::shared_ptr<const PgResult> result;
  size_t index = 0;

  size_t num_fields() const { return result->num_fields(); }
};

}  // namespace veltrane::pg
