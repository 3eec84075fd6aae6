// The error of a result that could not be turned into the JSON form it is
// sent in: "Internal error: Could not serialize data. (reason)".
#pragma once

#include <string>

#include "core/error.hpp"

namespace veltrane::database {

inline Error serialize_error(const std::string& reason) {
  return Error::generic("Internal error: Could not serialize data. (" + reason + ")");
}

}  // namespace veltrane::database
