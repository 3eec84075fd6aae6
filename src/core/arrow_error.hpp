// Error of the columnar (Arrow-like) layer, carried by `Error::ArrowError`.
// The layer writes the whole display text itself; `kind` names the class
// for the debug form ("InvalidArgumentError", "SchemaError", ...).
#pragma once

#include <string>

#include "core/debug_string.hpp"

namespace veltrane {

struct ArrowError {
  std::string kind;     // debug name of the class of error
  std::string message;  // display text, unchanged

  std::string display() const { return message; }
  std::string debug() const { return (kind.empty() ? std::string("ArrowError") : kind) + "(" + debug_quoted(message) + ")"; }
};

}  // namespace veltrane
