// Logical types of the columnar module. A type is shared and immutable, so
// arrays, fields and schemas can hold the same instance; equality compares the
// type's description, not the pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace veltrane::arrow {

// Only the types that some array in this module implements are listed; a new
// array kind adds its id here.
enum class TypeId : uint8_t {
  Utf8,  // variable-length UTF-8 text, 32-bit offsets
};

class DataType {
 public:
  explicit DataType(TypeId id) : id_(id) {}

  TypeId id() const { return id_; }
  // Arrow's lowercase name of the type ("utf8").
  std::string name() const;

  bool equals(const DataType& other) const { return id_ == other.id_; }

 private:
  TypeId id_;
};

using DataTypePtr = std::shared_ptr<const DataType>;

// The shared instance of the UTF-8 text type.
const DataTypePtr& utf8();

inline bool operator==(const DataType& a, const DataType& b) { return a.equals(b); }

}  // namespace veltrane::arrow
