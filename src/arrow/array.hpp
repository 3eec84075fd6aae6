// Immutable arrays with a validity bitmap, laid out as Arrow lays them out:
// bit i of the bitmap (least significant bit first) is set when element i holds
// a value. An array without nulls keeps no bitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/data_type.hpp"

namespace veltrane::arrow {

class Array {
 public:
  virtual ~Array() = default;
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  const DataTypePtr& type() const { return type_; }
  int64_t length() const { return length_; }
  int64_t null_count() const { return null_count_; }

  bool is_valid(int64_t i) const {
    return validity_.empty() || ((validity_[static_cast<size_t>(i >> 3)] >> (i & 7)) & 1) != 0;
  }
  bool is_null(int64_t i) const { return !is_valid(i); }

  // Empty when the array has no nulls.
  const std::vector<uint8_t>& validity_bitmap() const { return validity_; }

 protected:
  Array(DataTypePtr type, int64_t length, int64_t null_count, std::vector<uint8_t> validity)
      : type_(std::move(type)), length_(length), null_count_(null_count), validity_(std::move(validity)) {}

 private:
  DataTypePtr type_;
  int64_t length_;
  int64_t null_count_;
  std::vector<uint8_t> validity_;
};

using ArrayPtr = std::shared_ptr<const Array>;

// UTF-8 texts: element i is data[offsets[i], offsets[i+1]). A null element
// has an empty range.
class StringArray final : public Array {
 public:
  StringArray(int64_t length, int64_t null_count, std::vector<uint8_t> validity, std::vector<int32_t> offsets,
              std::string data)
      : Array(utf8(), length, null_count, std::move(validity)), offsets_(std::move(offsets)), data_(std::move(data)) {}

  std::string_view value(int64_t i) const {
    auto begin = offsets_[static_cast<size_t>(i)];
    auto end = offsets_[static_cast<size_t>(i) + 1];
    return std::string_view(data_).substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
  }

  // length() + 1 entries, starting at 0.
  const std::vector<int32_t>& value_offsets() const { return offsets_; }
  const std::string& value_data() const { return data_; }

 private:
  std::vector<int32_t> offsets_;
  std::string data_;
};

}  // namespace veltrane::arrow
