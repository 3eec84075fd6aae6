#include "core/sqlite_error.hpp"

#include "core/debug_string.hpp"

namespace veltrane {

std::string SqliteError::display() const {
  if (!from_sqlite_) return message_.value_or(std::string());
  if (message_) return *message_;
  return "Error code " + std::to_string(extended_code_) + ": " + description_;
}

std::string SqliteError::debug() const {
  if (!from_sqlite_) return other_kind_ + "(" + debug_quoted(message_.value_or(std::string())) + ")";
  return "SqliteFailure(Error { code: " + std::to_string(primary_code()) + ", extended_code: " +
         std::to_string(extended_code_) + " }, " + debug_optional(message_) + ")";
}

}  // namespace veltrane
