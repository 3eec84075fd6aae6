// The one-operation connection interface that the PostgreSQL and MySQL
// layers share: run a script for its effect. Failures are `DbError` values
// carrying the layer's `result::Error`.
#pragma once

#include <string>

#include "core/result.hpp"

namespace veltrane {

class SimpleConnection {
 public:
  virtual ~SimpleConnection() = default;
  // Runs `query`, which may hold several statements; every result the server
  // sends is read and released, none is returned.
  virtual Result<void> batch_execute(const std::string& query) = 0;
};

}  // namespace veltrane
