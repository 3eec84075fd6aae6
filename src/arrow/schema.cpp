#include "arrow/schema.hpp"

namespace veltrane::arrow {

std::optional<size_t> Schema::field_index(const std::string& name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == name) return i;
  }
  return std::nullopt;
}

bool Schema::equals(const Schema& other) const {
  if (fields_.size() != other.fields_.size()) return false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!fields_[i].equals(other.fields_[i])) return false;
  }
  return true;
}

}  // namespace veltrane::arrow
